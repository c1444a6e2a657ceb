#include "export/figure_raster_work.hpp"

#include "core/base64.hpp"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <expected>
#include <mutex>
#include <vector>

namespace palisor::exports {
namespace {

// Stands for a decoded character outside ASCII: no word searched for holds one.
constexpr char kNotAscii = '\x80';

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char from_code_point(std::uint64_t code) { return code < 0x80 ? static_cast<char>(code) : kNotAscii; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// CSS text with its escapes ("\66", "\000066 ", "\f") replaced by the characters they stand for,
// lower-cased: CSS matches property names without regard to ASCII case, so no spelling in
// capitals may go unseen.
std::string decode_css_lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(ascii_lower(text[i]));
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (hex_value(text[i + 1]) < 0) {
      // An escaped line break continues a string; any other character stands for itself.
      if (text[i + 1] != '\n' && text[i + 1] != '\r' && text[i + 1] != '\f') out.push_back(ascii_lower(text[i + 1]));
      ++i;
      continue;
    }
    std::uint64_t code = 0;
    std::size_t at = i + 1;
    for (; at < text.size() && at < i + 7 && hex_value(text[at]) >= 0; ++at) {
      code = code * 16 + static_cast<std::uint64_t>(hex_value(text[at]));
    }
    // One white space character after the digits belongs to the escape ("\r\n" counts as one).
    if (at < text.size() && is_space(text[at])) {
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
      ++at;
    }
    out.push_back(ascii_lower(from_code_point(code)));
    i = at - 1;
  }
  return out;
}

// References as librsvg reads them. Every question asked of a reference (is it a data: URL, does
// it bring in a document, what bytes does it hold) starts from one reading of it, the one of the
// URL parser librsvg uses (WHATWG URL), so what the count takes for a data: URL is exactly what
// librsvg loads as one.

constexpr std::string_view kDataScheme = "data:";

// The embedded image types whose bytes are pixels, never a document with layers of its own.
constexpr std::array<std::string_view, 5> kRasterImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                               "image/bmp"};

// What the URL parser drops anywhere in a reference, and what it trims around it.
bool dropped_from_url(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool trimmed_from_url(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_url_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_character(char c) {
  return is_url_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The reference as that URL parser reads it: the C0 controls and spaces around it trimmed, every
// tab and line break in it dropped, its scheme in lower case. With a limit, only that many of its
// first characters, read no further than they need (the end is not trimmed then).
std::string normalised_url(std::string_view reference, std::size_t limit = std::string_view::npos) {
  while (!reference.empty() && trimmed_from_url(reference.front())) reference.remove_prefix(1);
  std::string url;
  url.reserve(std::min(reference.size(), limit));
  for (std::size_t at = 0; at < reference.size() && url.size() < limit; ++at) {
    if (!dropped_from_url(reference[at])) url.push_back(reference[at]);
  }
  if (limit == std::string_view::npos) {
    while (!url.empty() && trimmed_from_url(url.back())) url.pop_back();
  }
  const std::size_t colon = url.find(':');
  const auto scheme_end = url.begin() + static_cast<std::ptrdiff_t>(colon == std::string::npos ? 0 : colon);
  if (colon != std::string::npos && colon > 0 && is_url_letter(url.front()) &&
      std::all_of(url.begin(), scheme_end, is_scheme_character)) {
    std::transform(url.begin(), scheme_end, url.begin(), ascii_lower);
  }
  return url;
}

// Whether the reference is a data: URL; only its first characters are read.
bool is_data_url(std::string_view reference) { return normalised_url(reference, kDataScheme.size()) == kDataScheme; }

// Whether a data: reference brings in anything but a raster image: a type other than PNG, JPEG,
// GIF, WebP or BMP (an SVG, a style sheet, or no usable type, whose bytes librsvg tells the kind
// of), or a fragment, which names an element of a document librsvg reads as SVG whatever type
// the URL names. False for a reference that is not a data: URL.
bool embeds_document(std::string_view reference) {
  if (!is_data_url(reference)) return false;
  const std::string url = normalised_url(reference);
  if (url.find('#') != std::string::npos) return true;
  std::string_view type = std::string_view(url).substr(kDataScheme.size());
  type = type.substr(0, type.find_first_of(";,"));
  // Only spaces may stand around a type that the MIME type parser still reads as that type; with
  // any other character it is no type, and librsvg tells the kind from the bytes.
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return std::find(kRasterImageTypes.begin(), kRasterImageTypes.end(), lowered(type)) == kRasterImageTypes.end();
}

// Whether lower-cased text holds a url() whose reference is a data: URL. librsvg reads a url() only
// as a reference to an element, loading the document a data: URL holds as SVG whatever type it
// names: such a reference draws nothing or an embedded document.
bool refers_to_data_url(std::string_view text) {
  constexpr std::string_view kUrl = "url(";
  for (std::size_t at = text.find(kUrl); at != std::string_view::npos; at = text.find(kUrl, at + 1)) {
    std::size_t start = at + kUrl.size();
    while (start < text.size() && (is_space(text[start]) || text[start] == '"' || text[start] == '\'')) ++start;
    if (is_data_url(text.substr(start))) return true;
  }
  return false;
}

// Why a reference yields no data: URL's bytes.
enum class DataUrlFault {
  NotDataUrl,  // another kind of reference, which librsvg loads nothing from without a base file
  Unreadable,  // a data: URL librsvg refuses (no comma, a fragment, bad Base64) or one holding U+0000
};

constexpr std::string_view kBase64Symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The bytes of forgiving Base64 (WHATWG Infra): white space dropped, the padding of a whole last
// group optional, the unused bits of the last symbol discarded. Small own code: it makes the text
// canonical for the strict decoder, which refuses what the forgiving one lets pass.
std::optional<std::vector<std::uint8_t>> forgiving_base64(std::string text) {
  std::erase_if(text, is_space);
  if (text.size() % 4 == 0) {
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.pop_back();
  }
  if (text.size() % 4 == 1) return std::nullopt;
  if (text.find_first_not_of(kBase64Symbols) != std::string::npos) return std::nullopt;
  if (const std::size_t tail = text.size() % 4; tail != 0) {
    const std::size_t unused_bits = tail == 2 ? 4 : 2;
    const std::size_t value = kBase64Symbols.find(text.back()) >> unused_bits << unused_bits;
    text.back() = kBase64Symbols[value];
    text.append(4 - tail, '=');
  }
  auto bytes = base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The bytes of a data: URL as librsvg reads them (the data: URL processor of WHATWG Fetch): the
// text after the first comma percent-decoded, then Base64-decoded when the type ends in ";base64".
std::expected<std::vector<std::uint8_t>, DataUrlFault> data_url_bytes(std::string_view reference) {
  if (!is_data_url(reference)) return std::unexpected(DataUrlFault::NotDataUrl);
  std::string url = normalised_url(reference);
  // librsvg refuses a data: URL with a fragment; a NUL cannot stand in a document it parses.
  if (url.find('#') != std::string::npos || url.find("%00") != std::string::npos) {
    return std::unexpected(DataUrlFault::Unreadable);
  }
  const std::size_t comma = url.find(',', kDataScheme.size());
  if (comma == std::string::npos || url.size() - comma > INT_MAX) return std::unexpected(DataUrlFault::Unreadable);
  const std::string type =
      lowered(trimmed(std::string_view(url).substr(kDataScheme.size(), comma - kDataScheme.size())));
  bool base64 = false;
  if (type.ends_with("base64")) {
    std::string_view rest = std::string_view(type).substr(0, type.size() - std::string_view("base64").size());
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    base64 = rest.ends_with(';');
  }
  const std::string_view encoded = std::string_view(url).substr(comma + 1);
  std::string body(encoded.size(), '\0');
  if (!encoded.empty()) {
    xmlURIUnescapeString(encoded.data(), static_cast<int>(encoded.size()), body.data());
    body.resize(std::strlen(body.c_str()));
  }
  std::string().swap(url);
  if (base64) {
    auto bytes = forgiving_base64(std::move(body));
    if (!bytes) return std::unexpected(DataUrlFault::Unreadable);
    return std::move(*bytes);
  }
  return std::vector<std::uint8_t>(body.begin(), body.end());
}

constexpr std::string_view kXIncludeNamespace = "http://www.w3.org/2001/XInclude";

// What the readings of a figure and of the documents it includes add up, and how much more they
// may include.
struct FigureReading {
  FigureLayers layers;
  std::size_t include_bytes_left = 0;

  void uncounted(UncountedLayers what) {
    if (layers.uncounted == UncountedLayers::None) layers.uncounted = what;
  }
};

void read_document(std::string_view markup, FigureReading& figure, int depth);

// One pass over one document's markup, element by element; `depth` is 0 for the figure itself
// and one more for each XInclude it is reached through.
class LayerReading {
 public:
  LayerReading(FigureReading& figure, int depth) : figure_(figure), depth_(depth) {}

  void element(xmlTextReaderPtr reader) {
    const std::string_view name = text_of(xmlTextReaderConstLocalName(reader));
    if (name == "filter") figure_.layers.filters = true;
    if (name == "mask") {
      figure_.layers.masks = true;
      ++figure_.layers.mask_elements;
    }
    const bool style_element = name == "style";
    // librsvg includes the document an xi:include names in the place of the element, read as
    // markup unless its parse attribute says "text" (then its characters go into the enclosing
    // element, which is never a style element: words). Its fallback is read as any other markup.
    const bool include = name == "include" && text_of(xmlTextReaderConstNamespaceUri(reader)) == kXIncludeNamespace;
    bool include_markup = false;
    if (include) {
      xmlChar* parse = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>("parse"));
      include_markup = text_of(parse) != "text";
      xmlFree(parse);
    }
    std::optional<std::expected<std::vector<std::uint8_t>, DataUrlFault>> included;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
      const std::string_view attribute_name = text_of(xmlTextReaderConstLocalName(reader));
      const std::string_view value = text_of(xmlTextReaderConstValue(reader));
      if (include && attribute_name == "href" && xmlTextReaderConstNamespaceUri(reader) == nullptr) {
        if (include_markup) included = data_url_bytes(value);
        continue;
      }
      attribute(attribute_name, value);
    }
    (void)xmlTextReaderMoveToElement(reader);
    if (included) include_document(std::move(*included));
    // librsvg builds a style element's sheet from its own text alone: it ignores whatever element
    // stands inside it (another style element, an xi:include, anything), with that element's text,
    // and the sheet goes on after it. Those elements are still read as any other (attributes, an
    // include's document), which can only count more than librsvg draws.
    if (style_element && style_depth_ < 0 && xmlTextReaderIsEmptyElement(reader) == 0) {
      style_depth_ = xmlTextReaderDepth(reader);
      style_text_.clear();
    }
  }

  // Character data: counted only as the text of a style element itself, where it is CSS.
  void character_data(xmlTextReaderPtr reader) {
    if (style_depth_ >= 0 && xmlTextReaderDepth(reader) == style_depth_ + 1) {
      style_text_ += text_of(xmlTextReaderConstValue(reader));
    }
  }

  void end_element(xmlTextReaderPtr reader) {
    if (style_depth_ >= 0 && xmlTextReaderDepth(reader) == style_depth_) {
      style_depth_ = -1;
      css(style_text_);
      style_text_.clear();
      style_text_.shrink_to_fit();
    }
  }

  void uncounted(UncountedLayers what) { figure_.uncounted(what); }

 private:
  static std::string_view text_of(const xmlChar* text) {
    return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
  }

  // The included document is counted as if it stood in the figure: a reference librsvg loads
  // nothing from adds nothing (its fallback is drawn, and read already); one that cannot be read,
  // nests too deep or passes what the figure may include in all is refused.
  void include_document(std::expected<std::vector<std::uint8_t>, DataUrlFault> document) {
    if (!document) {
      if (document.error() == DataUrlFault::Unreadable) uncounted(UncountedLayers::IncludedDocument);
      return;
    }
    if (depth_ >= kFigureIncludeDepthLimit || document->size() > figure_.include_bytes_left) {
      return uncounted(UncountedLayers::IncludedDocument);
    }
    figure_.include_bytes_left -= document->size();
    read_document(std::string_view(reinterpret_cast<const char*>(document->data()), document->size()), figure_,
                  depth_ + 1);
  }

  void attribute(std::string_view name, std::string_view value) {
    if (name == "filter" && lowered(trimmed(value)) != "none") figure_.layers.filters = true;
    if (name == "mask" && lowered(trimmed(value)) != "none") figure_.layers.masks = true;
    if (name == "result") ++figure_.layers.named_results;
    if (name == "style") {
      css(value);
      return;
    }
    if (name == "href" && embeds_document(value)) uncounted(UncountedLayers::EmbeddedDocument);
    if (refers_to_data_url(lowered(value))) uncounted(UncountedLayers::EmbeddedDocument);
  }

  void css(std::string_view text) {
    const std::string decoded = decode_css_lowered(text);
    if (decoded.find("filter") != std::string::npos) figure_.layers.filters = true;
    if (decoded.find("mask") != std::string::npos) figure_.layers.masks = true;
    if (decoded.find("@import") != std::string::npos) uncounted(UncountedLayers::ImportedStyleSheet);
    if (refers_to_data_url(decoded)) uncounted(UncountedLayers::EmbeddedDocument);
  }

  FigureReading& figure_;  // what every document of the figure adds to
  const int depth_;
  int style_depth_ = -1;  // the depth of the open style element, or -1
  std::string style_text_;
};

// The markup handed to the reader piece by piece, whatever its length.
struct MarkupSource {
  std::string_view rest;
};

int read_markup(void* context, char* buffer, int length) {
  auto* source = static_cast<MarkupSource*>(context);
  const std::size_t count = std::min(source->rest.size(), static_cast<std::size_t>(std::max(length, 0)));
  std::memcpy(buffer, source->rest.data(), count);
  source->rest.remove_prefix(count);
  return static_cast<int>(count);
}

// The reader's complaints are its own; a document it cannot read fails librsvg's parse, which
// reports it.
void ignore_error(void*, xmlErrorPtr) {}

void read_document(std::string_view markup, FigureReading& figure, int depth) {
  MarkupSource source{markup};
  // No network, no DTD loaded, no entity substituted, no default attribute added.
  xmlTextReaderPtr reader = xmlReaderForIO(read_markup, nullptr, &source, nullptr, nullptr,
                                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (reader == nullptr) return;
  xmlTextReaderSetStructuredErrorHandler(reader, ignore_error, nullptr);
  LayerReading reading(figure, depth);
  while (figure.layers.uncounted == UncountedLayers::None && xmlTextReaderRead(reader) == 1) {
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT:
        reading.element(reader);
        break;
      case XML_READER_TYPE_END_ELEMENT:
        reading.end_element(reader);
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        reading.character_data(reader);
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE: {
        // An internal subset: its declarations (entities, and attribute defaults the parser could
        // add) are children of the DTD node.
        const xmlNode* node = xmlTextReaderCurrentNode(reader);
        if (node != nullptr && node->children != nullptr) reading.uncounted(UncountedLayers::Entities);
        break;
      }
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
        reading.uncounted(UncountedLayers::Entities);
        break;
      case XML_READER_TYPE_PROCESSING_INSTRUCTION: {
        const xmlChar* target = xmlTextReaderConstName(reader);
        if (target != nullptr && lowered(reinterpret_cast<const char*>(target)) == "xml-stylesheet") {
          reading.uncounted(UncountedLayers::LinkedStyleSheet);
        }
        break;
      }
      default:
        break;
    }
  }
  xmlFreeTextReader(reader);
}

}  // namespace

FigureLayers read_figure_layers(std::string_view svg) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  FigureReading figure;
  figure.include_bytes_left = svg.size() * kFigureIncludedLengthFactor;
  read_document(svg, figure, 0);
  return figure.layers;
}

std::uint64_t layer_surfaces(const FigureLayers& layers) {
  std::uint64_t surfaces = 0;
  if (layers.filters) surfaces += kFilterWorkSurfaces + layers.named_results;
  if (layers.masks) surfaces += kMaskWorkSurfaces + layers.mask_elements;
  return surfaces;
}

std::optional<std::string> uncounted_layers_refusal(UncountedLayers uncounted) {
  switch (uncounted) {
    case UncountedLayers::None:
      return std::nullopt;
    case UncountedLayers::Entities:
      return "the figure's SVG declares or refers to XML entities, which figure export does not take: an entity's "
             "text is repeated wherever it is referred to, so what it draws cannot be counted before drawing; nothing "
             "was written";
    case UncountedLayers::LinkedStyleSheet:
      return "the figure's SVG links a style sheet (an xml-stylesheet instruction), which figure export does not "
             "take: a linked style sheet is not part of the figure, so what it draws cannot be counted before "
             "drawing; nothing was written";
    case UncountedLayers::ImportedStyleSheet:
      return "the figure's SVG imports a style sheet (@import), which figure export does not take: an imported style "
             "sheet is not part of the figure, so what it draws cannot be counted before drawing; nothing was written";
    case UncountedLayers::IncludedDocument:
      return fmt::format(
          "the figure's SVG includes a document through XInclude (xi:include) that figure export cannot count: its "
          "data: URL cannot be read, the includes nest more than {} deep, or the included documents are together "
          "more than {} times as long as the figure, so what it draws cannot be counted before drawing; nothing was "
          "written",
          kFigureIncludeDepthLimit, kFigureIncludedLengthFactor);
    case UncountedLayers::EmbeddedDocument:
      return "the figure's SVG embeds an SVG document or other data that is not a PNG, JPEG, GIF, WebP or BMP image "
             "(a data: URL, or any data: URL in url() or with a # fragment, which is read as a document), which "
             "figure export does not take: an embedded document draws layers of its own that cannot be counted before "
             "drawing; nothing was written";
  }
  return std::nullopt;
}

}  // namespace palisor::exports
