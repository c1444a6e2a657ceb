// A figure's markup read once by libxml2's SAX parser, as librsvg reads it (no network, no DTD
// loaded, no entity substituted; the internal subset's entities known so that their texts are
// read), handed to one listener as events with the byte offsets of each tag in the text; and a
// start tag's attributes read as written, for a rewrite that keeps everything else byte for byte.
// Any thread; a listener may read another document from inside an event (each read has its own
// parser). Linear in the markup's length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

inline constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
inline constexpr std::string_view kXIncludeNamespace = "http://www.w3.org/2001/XInclude";
inline constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";

// The most bytes of one start tag, and of one CDATA section's text, that librsvg's XML parser
// reads. It is libxml2 without XML_PARSE_HUGE, reading from a stream: it looks at most 10,000,000
// bytes (XML_MAX_LOOKUP_LIMIT) past where its buffer begins, which is no later than a tag's '<', and
// reads one byte past the '>', so a start tag of 10,000,000 bytes is never read (one a few thousand
// bytes shorter may not be either, by where the buffer began); it holds a CDATA section's text of at
// most 10,000,000 bytes (XML_MAX_TEXT_LENGTH).
inline constexpr std::size_t kLongestParsedTag = 9'999'999;
inline constexpr std::size_t kLongestParsedSection = 10'000'000;

// An attribute as the parser gives it: character references and the predefined entities decoded,
// a reference to a declared entity left as written.
struct SaxAttribute {
  std::string_view local;
  std::string_view prefix;
  std::string_view uri;
  std::string_view value;
};

// A start tag as the parser gives it. Valid only during the event.
struct SaxStart {
  std::string_view local;
  std::string_view prefix;
  std::string_view uri;
  const std::vector<SaxAttribute>& attributes;
  // Inside an entity's replacement text: the tag is not in the document's own text, and `end` is
  // where the reference to the entity stands.
  bool in_entity = false;
  // The offset, in the document's text, of the ">" or "/>" that closes the tag (the tag begins at
  // the last '<' before it). Exact only while offsets are (see SaxListener::offsets_lost).
  std::size_t end = 0;
};

class SaxListener {
 public:
  virtual ~SaxListener() = default;
  virtual void start(const SaxStart& tag) = 0;
  // An element ends; `end` is the offset past its end tag (or past "/>").
  virtual void end(bool in_entity, std::size_t end) = 0;
  // Text or a CDATA section of the current element.
  virtual void text(std::string_view text) = 0;
  // A processing instruction; `end` is the offset past its "?>".
  virtual void instruction(std::string_view target, std::string_view data, std::size_t end) = 0;
  // From here on offsets into the text are not exact: the document is read through a converter
  // from another encoding, or its DTD declares attribute defaults. `reason` is the words for it.
  virtual void offsets_lost(std::string_view reason) = 0;
};

// The value of the tag's attribute of this local name without a namespace, or none.
std::optional<std::string_view> plain_attribute(const SaxStart& tag, std::string_view local);

// Reads the document and answers whether it is well-formed XML. Events stop at the first error.
bool read_markup(std::string_view text, SaxListener& listener);

// One attribute of a start tag as the document writes it.
struct RawAttribute {
  std::string_view name;   // with its prefix
  std::string_view value;  // between the quotes, references not decoded
  char quote = '"';
};

// A start tag from its '<' to the ">" or "/>" that closes it (not included).
struct RawTag {
  std::string_view name;
  std::vector<RawAttribute> attributes;
  std::string_view tail;  // the white space after the last attribute
};

// The start tag as written, read as libxml2 has read it already; none when it cannot be read.
std::optional<RawTag> raw_tag(std::string_view text);

// The attribute named `name` (with its prefix), or none.
const RawAttribute* raw_attribute(const RawTag& tag, std::string_view name);

// An attribute's value as the parser reads it from its written form: character references and the
// predefined entities decoded, each tab, line feed and carriage return a space; none when it holds a
// reference to a declared entity, whose text the value does not show.
std::optional<std::string> attribute_text(std::string_view written);

// The 1-based line of an offset in a text.
std::size_t line_of(std::string_view text, std::size_t offset);

}  // namespace palisor::exports
