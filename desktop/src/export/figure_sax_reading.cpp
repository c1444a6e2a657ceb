/*
 * Runs libxml2's SAX parser over a document in memory, hands its callbacks to a SaxListener, and
 * separately splits a start tag's text into its attributes as written. read_markup keeps a Reader
 * on its stack and hangs it on the parser context's private pointer, where the callbacks that pass
 * events on find it through reader_of. The names and values they hand over are views of the
 * parser's memory. Offsets are asked of the document's own parser, even for an event raised inside
 * an entity. raw_tag and attribute_text need no parser and answer none for what they cannot read.
 */
#include "export/figure_sax_reading.hpp"

#include "platform/text/utf8.hpp"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

namespace palisor::exports {

static_assert(kLongestParsedTag + 1 == XML_MAX_LOOKUP_LIMIT, "the lookahead of the libxml2 librsvg calls");
static_assert(kLongestParsedSection == XML_MAX_TEXT_LENGTH, "the longest text of the libxml2 librsvg calls");

namespace {

// libxml2 gives a null pointer for an absent prefix or namespace; it becomes an empty view, so
// listeners test with empty() alone.
std::string_view sax_text_of(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// One read: its listener, its own parser and the attributes of the tag being handed on.
struct Reader {
  SaxListener* listener = nullptr;
  xmlParserCtxtPtr context = nullptr;
  std::vector<SaxAttribute> attributes;
  bool offsets = true;

  // The listener hears of lost offsets at most once per read, with the first reason met.
  void lose_offsets(std::string_view reason) {
    if (!offsets) return;
    offsets = false;
    listener->offsets_lost(reason);
  }
};

Reader& reader_of(void* context) {
  // An entity's text is read by a parser of its own that shares the read's private pointer.
  return *static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void on_start(void* context, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int, const xmlChar**,
              int attribute_count, int, const xmlChar** attributes) {
  Reader& reader = reader_of(context);
  const bool in_entity = static_cast<xmlParserCtxtPtr>(context) != reader.context;
  // Offsets into the text are exact only while the parser reads its bytes unconverted.
  const xmlParserInputPtr input = reader.context->input;
  // Asked at each start tag, because a converter is installed only once the parser has met the
  // encoding; the listener is told before it gets this tag's `end`.
  if (input != nullptr && input->buf != nullptr && input->buf->encoder != nullptr) {
    reader.lose_offsets(" in a document not encoded as UTF-8");
  }
  reader.attributes.clear();
  for (int i = 0; i < attribute_count; ++i) {
    // libxml2 packs five pointers per attribute: local name, prefix, namespace, and the value's
    // start and end. The value is not null-terminated, so its length comes from the last two;
    // attribute 2 begins at index 10.
    const xmlChar** attribute = attributes + i * 5;
    reader.attributes.push_back(
        SaxAttribute{sax_text_of(attribute[0]), sax_text_of(attribute[1]), sax_text_of(attribute[2]),
                     std::string_view(reinterpret_cast<const char*>(attribute[3]),
                                      static_cast<std::size_t>(attribute[4] - attribute[3]))});
  }
  // `end` is asked of reader.context, not `context`: inside an entity the latter counts bytes of
  // the replacement text. xmlByteConsumed answers -1 when it cannot tell, which is raised to 0
  // before the cast would make it huge.
  const SaxStart tag{sax_text_of(local),
                     sax_text_of(prefix),
                     sax_text_of(uri),
                     reader.attributes,
                     in_entity,
                     static_cast<std::size_t>(std::max<long>(0, xmlByteConsumed(reader.context)))};
  reader.listener->start(tag);
}

void on_end(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  Reader& reader = reader_of(context);
  reader.listener->end(static_cast<xmlParserCtxtPtr>(context) != reader.context,
                       static_cast<std::size_t>(std::max<long>(0, xmlByteConsumed(reader.context))));
}

// Serves both character data and CDATA sections. The parser may deliver one run of text in several
// calls, so a listener has to join the pieces itself.
void on_characters(void* context, const xmlChar* text, int length) {
  reader_of(context).listener->text(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
}

void on_instruction(void* context, const xmlChar* target, const xmlChar* data) {
  Reader& reader = reader_of(context);
  reader.listener->instruction(sax_text_of(target), sax_text_of(data),
                               static_cast<std::size_t>(std::max<long>(0, xmlByteConsumed(reader.context))));
}

void on_attribute_declaration(void* context, const xmlChar* element, const xmlChar* name, int type, int def,
                              const xmlChar* value, xmlEnumerationPtr tree) {
  // A declared default gives elements attributes the text does not show.
  reader_of(context).lose_offsets(" in a document that declares attribute defaults");
  // libxml2's own handler still has to run: it records the declaration and takes over `tree`,
  // which the parser leaves to the callback to free.
  xmlSAX2AttributeDecl(context, element, name, type, def, value, tree);
}

// The parser's complaints are its own: a document it cannot read fails librsvg's parse, which
// words it.
void on_error(void*, xmlErrorPtr) {}

bool is_sax_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// False also means a text too long for libxml2's int length or a context that could not be made,
// both before any event. On malformed markup the listener has already had the events before the
// error, so what it gathered holds only once this returns true.
bool read_markup(std::string_view text, SaxListener& listener) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;

  xmlSAXHandler handler{};
  // Without this mark libxml2 treats the handler as SAX1 and does not call the namespace-aware
  // start and end callbacks.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = on_start;
  handler.endElementNs = on_end;
  handler.characters = on_characters;
  handler.cdataBlock = on_characters;
  handler.processingInstruction = on_instruction;
  // The internal subset is read as libxml2 reads it, so entities are known and their texts read;
  // nothing is loaded from outside the document.
  handler.startDocument = xmlSAX2StartDocument;
  handler.internalSubset = xmlSAX2InternalSubset;
  handler.entityDecl = xmlSAX2EntityDecl;
  handler.getEntity = xmlSAX2GetEntity;
  handler.getParameterEntity = xmlSAX2GetParameterEntity;
  handler.attributeDecl = on_attribute_declaration;
  handler.serror = on_error;

  xmlParserCtxtPtr context = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (context == nullptr) return false;
  Reader reader{&listener, context, {}, true};
  // Copied into the handler the context already owns, so xmlFreeParserCtxt frees that one and the
  // local `handler` can go out of scope.
  std::memcpy(context->sax, &handler, sizeof handler);
  context->_private = &reader;
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_BIG_LINES | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const int parsed = xmlParseDocument(context);
  const bool well_formed = parsed == 0 && context->wellFormed;
  // xmlFreeParserCtxt does not free the document that xmlSAX2StartDocument built to hold the
  // entities.
  if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
  context->myDoc = nullptr;
  xmlFreeParserCtxt(context);
  return well_formed;
}

// The text has to stop before the closing ">" or "/>": "<g/" would give the name "g/". For "<rect
// x='1' " the name is "rect", the one attribute is x with value 1 and quote ', and the tail is one
// space. Every view points into `text`, which must outlive the result.
std::optional<RawTag> raw_tag(std::string_view text) {
  if (text.empty() || text.front() != '<') return std::nullopt;
  RawTag tag;
  std::size_t at = 1;
  while (at < text.size() && !is_sax_space(text[at])) ++at;
  tag.name = text.substr(1, at - 1);
  while (true) {
    const std::size_t begin = at;
    while (at < text.size() && is_sax_space(text[at])) ++at;
    if (at == text.size()) {
      tag.tail = text.substr(begin);
      return tag;
    }
    // After a closing quote, white space or the end must follow; a="1"b="2" gives none.
    if (at == begin) return std::nullopt;
    const std::size_t name = at;
    while (at < text.size() && !is_sax_space(text[at]) && text[at] != '=') ++at;
    RawAttribute attribute;
    attribute.name = text.substr(name, at - name);
    while (at < text.size() && is_sax_space(text[at])) ++at;
    if (at == text.size() || text[at] != '=') return std::nullopt;
    ++at;
    while (at < text.size() && is_sax_space(text[at])) ++at;
    if (at == text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    attribute.quote = text[at];
    // Only the quote that opened the value ends it, so the other kind, or a '>', may stand inside.
    const std::size_t close = text.find(attribute.quote, at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    attribute.value = text.substr(at + 1, close - at - 1);
    at = close + 1;
    tag.attributes.push_back(attribute);
  }
}

// The result points into `tag` and lasts only as long as its attribute list is unchanged.
const RawAttribute* raw_attribute(const RawTag& tag, std::string_view name) {
  for (const RawAttribute& attribute : tag.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

// "a&#x41;&lt;" gives "aA<". A tab typed in the value becomes a space, while "&#9;" stays a tab,
// since decoded characters are appended without passing the white space test.
std::optional<std::string> attribute_text(std::string_view written) {
  std::string out;
  out.reserve(written.size());
  for (std::size_t at = 0; at < written.size(); ++at) {
    const char c = written[at];
    if (c == '\r' && at + 1 < written.size() && written[at + 1] == '\n') continue;  // one line end
    if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back(' ');
      continue;
    }
    if (c != '&') {
      out.push_back(c);
      continue;
    }
    const std::size_t semicolon = written.find(';', at);
    if (semicolon == std::string_view::npos) return std::nullopt;
    const std::string_view name = written.substr(at + 1, semicolon - at - 1);
    // Moves to the semicolon; the loop's own step then passes it.
    at = semicolon;
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    const auto predefined = std::find_if(std::begin(kPredefined), std::end(kPredefined),
                                         [&](const auto& entry) { return entry.first == name; });
    if (predefined != std::end(kPredefined)) {
      out.push_back(predefined->second);
      continue;
    }
    // Any other name without '#' is a declared entity's, as in "&logo;", and gives none.
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    // Eight digits at most keep `code` within 32 bits: the largest hexadecimal value is
    // 0xFFFFFFFF, so the sum below cannot wrap past the range check.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    for (char d : digits) {
      int value = -1;
      if (d >= '0' && d <= '9') value = d - '0';
      if (hex && d >= 'a' && d <= 'f') value = d - 'a' + 10;
      if (hex && d >= 'A' && d <= 'F') value = d - 'A' + 10;
      if (value < 0) return std::nullopt;
      code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
    }
    // Zero, surrogates and values past U+10FFFF are not XML characters and have no valid UTF-8
    // form to append.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    utf8::append(out, code);
  }
  return out;
}

// The namespace test keeps xlink:href from answering for href. The value is a view that lasts only
// for the event.
std::optional<std::string_view> plain_attribute(const SaxStart& tag, std::string_view local) {
  for (const SaxAttribute& attribute : tag.attributes) {
    if (attribute.local == local && attribute.uri.empty()) return attribute.value;
  }
  return std::nullopt;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

}  // namespace palisor::exports
