#include "export/figure_raster_work.hpp"

#include "core/base64.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace palisor::exports {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The code point as UTF-8, as CSS reads an escape: zero, a surrogate or one past Unicode's range is
// U+FFFD.
void append_code_point(std::string& out, std::uint64_t code) {
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
  utf8::append(out, static_cast<std::uint32_t>(code));
}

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

bool is_line_break(char c) { return c == '\n' || c == '\r' || c == '\f'; }

// Appends the character the CSS escape at `at` (a backslash) stands for and gives the index past
// it: "\66", "\000066 " (one white space character after the digits belongs to the escape,
// "\r\n" counting as one), "\f"; an escaped line break stands for nothing (it continues a string).
std::size_t decode_escape(std::string_view text, std::size_t at, std::string& out, bool lower) {
  if (at + 1 >= text.size()) return text.size();
  if (hex_value(text[at + 1]) < 0) {
    if (!is_line_break(text[at + 1])) out.push_back(lower ? ascii_lower(text[at + 1]) : text[at + 1]);
    return at + 2;
  }
  std::uint64_t code = 0;
  std::size_t end = at + 1;
  for (; end < text.size() && end < at + 7 && hex_value(text[end]) >= 0; ++end) {
    code = code * 16 + static_cast<std::uint64_t>(hex_value(text[end]));
  }
  if (end < text.size() && is_space(text[end])) {
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    ++end;
  }
  if (lower && code < 0x80) code = static_cast<unsigned char>(ascii_lower(static_cast<char>(code)));
  append_code_point(out, code);
  return end;
}

// CSS text with its escapes replaced by the characters they stand for; lower-cased when `lower`:
// CSS matches property names, function names and keywords without regard to ASCII case, so no
// spelling in capitals may go unseen (ids keep their case).
std::string decode_css(std::string_view text, bool lower) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      i = decode_escape(text, i, out, lower);
    } else {
      out.push_back(lower ? ascii_lower(text[i]) : text[i]);
      ++i;
    }
  }
  return out;
}

std::string decode_css_lowered(std::string_view text) { return decode_css(text, true); }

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

// How far a transform can stretch a box, as the absolute values of its linear part: a box of w x h
// becomes one of at most (a w + c h) x (b w + d h). Composing the bounds bounds the composition.
struct Stretch {
  double a = 1, b = 0, c = 0, d = 1;
};

Stretch then(const Stretch& outer, const Stretch& inner) {
  return {outer.a * inner.a + outer.c * inner.b, outer.b * inner.a + outer.d * inner.b,
          outer.a * inner.c + outer.c * inner.d, outer.b * inner.c + outer.d * inner.d};
}

// Numbers as SVG and CSS write them, separated by white space or commas.
struct NumberList {
  std::string_view text;
  std::size_t at = 0;

  void skip_separators() {
    while (at < text.size() && (is_space(text[at]) || text[at] == ',')) ++at;
  }

  std::optional<double> number() {
    skip_separators();
    std::size_t start = at;
    if (start < text.size() && text[start] == '+') ++start;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
  }
};

// A length in user units at 72 dpi, or a percentage.
struct Length {
  double value = 0;
  bool percent = false;
};

std::optional<Length> parse_length(std::string_view text) {
  NumberList numbers{trimmed(text)};
  const auto value = numbers.number();
  if (!value) return std::nullopt;
  const std::string unit = lowered(trimmed(numbers.text.substr(numbers.at)));
  if (unit.empty() || unit == "px" || unit == "pt") return Length{*value, false};
  if (unit == "%") return Length{*value, true};
  if (unit == "pc") return Length{*value * 12, false};
  if (unit == "in") return Length{*value * 72, false};
  if (unit == "cm") return Length{*value * 72 / 2.54, false};
  if (unit == "mm") return Length{*value * 7.2 / 2.54, false};
  return std::nullopt;  // font-relative units and anything else
}

// The stretch of an SVG transform list, or none when it cannot be read.
std::optional<Stretch> parse_transform(std::string_view text) {
  constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180;
  Stretch total;
  NumberList list{text};
  for (list.skip_separators(); list.at < list.text.size(); list.skip_separators()) {
    const std::size_t open = list.text.find('(', list.at);
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view name = trimmed(list.text.substr(list.at, open - list.at));
    const std::size_t close = list.text.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    NumberList arguments{list.text.substr(open + 1, close - open - 1)};
    std::vector<double> values;
    while (auto value = arguments.number()) values.push_back(*value);
    arguments.skip_separators();
    if (arguments.at != arguments.text.size() || values.empty()) return std::nullopt;
    Stretch step;
    if (name == "matrix" && values.size() == 6) {
      step = {std::fabs(values[0]), std::fabs(values[1]), std::fabs(values[2]), std::fabs(values[3])};
    } else if (name == "scale" && values.size() <= 2) {
      step = {std::fabs(values[0]), 0, 0, std::fabs(values.size() == 2 ? values[1] : values[0])};
    } else if (name == "rotate" && (values.size() == 1 || values.size() == 3)) {
      const double cos = std::fabs(std::cos(values[0] * kRadiansPerDegree));
      const double sin = std::fabs(std::sin(values[0] * kRadiansPerDegree));
      step = {cos, sin, sin, cos};
    } else if (name == "skewX" && values.size() == 1) {
      step = {1, 0, std::fabs(std::tan(values[0] * kRadiansPerDegree)), 1};
    } else if (name == "skewY" && values.size() == 1) {
      step = {1, std::fabs(std::tan(values[0] * kRadiansPerDegree)), 0, 1};
    } else if (name != "translate" || values.size() > 2) {
      return std::nullopt;
    }
    total = then(total, step);
    list.at = close + 1;
  }
  if (!std::isfinite(total.a + total.b + total.c + total.d)) return std::nullopt;
  return total;
}

// CSS read as cssparser tokenizes it, for its declarations: comments, strings, url() tokens and
// escaped characters hold no structure. `found` gets each declaration's property name (decoded,
// lower-cased) and its value as written. In a style sheet (`in_blocks`) only declarations inside
// braces count, the text before a brace being a selector or an at-rule's prelude; in a style
// attribute every one does. Where this reading and cssparser's could differ, it finds more
// declarations, never fewer.
template <class Found>
void for_each_declaration(std::string_view css, bool in_blocks, Found&& found) {
  const std::size_t n = css.size();
  std::size_t start = 0;
  std::size_t colon = std::string_view::npos;
  int depth = 0;
  auto flush = [&](std::size_t end) {
    if ((in_blocks && depth == 0) || colon == std::string_view::npos) return;
    found(decode_css_lowered(trimmed(css.substr(start, colon - start))), css.substr(colon + 1, end - colon - 1));
  };
  auto is_name_character = [](char c) {
    return is_url_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = css[i];
    if (c == '/' && i + 1 < n && css[i + 1] == '*') {
      const std::size_t end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '"' || c == '\'') {
      // A string ends at its quote, or before an unescaped line break.
      for (++i; i < n && css[i] != c && !is_line_break(css[i]);) i += css[i] == '\\' ? 2 : 1;
      if (i < n && css[i] == c) ++i;
    } else if (c == '\\' || is_name_character(c)) {
      std::string name;
      while (i < n && (css[i] == '\\' || is_name_character(css[i]))) {
        if (css[i] == '\\') {
          i = decode_escape(css, i, name, true);
        } else {
          name.push_back(ascii_lower(css[i++]));
        }
      }
      if (name == "url" && i < n && css[i] == '(') {
        std::size_t at = i + 1;
        while (at < n && is_space(css[at])) ++at;
        // url("…") is a function holding a string; an unquoted url() token runs to its ")".
        if (at < n && css[at] != '"' && css[at] != '\'') {
          while (at < n && css[at] != ')') at += css[at] == '\\' ? 2 : 1;
          at = std::min(at + 1, n);
        }
        i = at;
      }
    } else {
      if (c == ':' && colon == std::string_view::npos) colon = i;
      if (c == ';' || c == '{' || c == '}') {
        flush(i);
        if (c == '{') ++depth;
        if (c == '}' && depth > 0) --depth;
        start = i + 1;
        colon = std::string_view::npos;
      }
      ++i;
    }
  }
  flush(n);
}

// Whether a declaration's value is "none" (before an "!important").
bool is_none(std::string_view value) {
  std::string text = decode_css_lowered(value);
  std::string_view rest = trimmed(text);
  if (rest.ends_with("!important")) rest = trimmed(rest.substr(0, rest.size() - std::string_view("!important").size()));
  return rest == "none";
}

// What a filter or mask value names: the ids of its url(#…) references and how many entries it has
// (references, and filter functions such as blur()).
struct ValueReferences {
  std::vector<std::string> ids;
  std::uint64_t unresolved = 0;  // references to no element of the figure
  std::uint64_t functions = 0;
};

ValueReferences references_of(std::string_view value) {
  const std::string text = decode_css(value, false);
  ValueReferences out;
  // The first ")" after an opening found before it is the first after this one too, when it lies
  // beyond: it is looked for once, so the reading stays linear whatever the nesting.
  std::size_t close = 0;
  for (std::size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    std::size_t name_start = open;
    while (name_start > 0 && (is_url_letter(text[name_start - 1]) || text[name_start - 1] == '-')) --name_start;
    if (name_start == open) continue;
    if (lowered(std::string_view(text).substr(name_start, open - name_start)) != "url") {
      ++out.functions;
      continue;
    }
    if (close != std::string::npos && close <= open) close = text.find(')', open);
    std::string_view target = trimmed(std::string_view(text).substr(open + 1, close == std::string::npos
                                                                                  ? std::string::npos
                                                                                  : close - open - 1));
    if (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
    if (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
    if (target.starts_with('#')) {
      out.ids.emplace_back(target.substr(1));
    } else {
      ++out.unresolved;
    }
  }
  if (out.ids.empty() && out.functions == 0 && out.unresolved == 0) out.unresolved = 1;  // a value not read
  return out;
}

// The geometry properties librsvg 2.54 reads as CSS, which a style sheet can set on any element.
constexpr std::array<std::string_view, 9> kGeometryProperties = {"x", "y", "width", "height", "cx",
                                                                 "cy", "r", "rx", "ry"};

std::optional<std::size_t> geometry_index(std::string_view name) {
  const auto found = std::find(kGeometryProperties.begin(), kGeometryProperties.end(), name);
  if (found == kGeometryProperties.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kGeometryProperties.begin());
}

// A filter element: where its region lies and how many results it keeps.
struct FilterRecord {
  bool user_space = false;                // filterUnits="userSpaceOnUse"
  std::array<std::string, 2> size = {};   // its width and height attributes, as written
  std::uint64_t named_results = 0;
};

// A filter declaration, resolved once every filter element of the figure has been read.
struct PendingFilter {
  ValueReferences references;
  bool placed = false;  // the element's place on the page can be read: `stretch` bounds it
  Stretch stretch;
  std::optional<std::pair<double, double>> box;  // the element's bounding box, when its geometry says it
};

// What the readings of a figure and of the documents it includes add up, and how much more they
// may include.
struct FigureReading {
  FigureLayers layers;
  std::size_t include_bytes_left = 0;
  std::vector<PendingFilter> filters;
  std::vector<FilterRecord> filter_elements;
  // Ids to the first filter element that has each, and the ids of mask elements: librsvg refers
  // to the first element with an id.
  std::unordered_map<std::string, std::size_t> filter_ids;
  std::unordered_set<std::string> mask_ids;
  std::unordered_set<std::string> masks_referred_to;
  bool sheet_moves = false;  // a style sheet sets a transform or geometry, on elements not known
  bool uses = false;         // a <use> element draws elements in another place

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
    const int level = xmlTextReaderDepth(reader);
    const Frame parent = level > 0 && static_cast<std::size_t>(level) <= frames_.size()
                             ? frames_[static_cast<std::size_t>(level) - 1]
                             : Frame{};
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
    if (name == "use") figure_.uses = true;
    ElementDeclarations declared;
    std::optional<std::expected<std::vector<std::uint8_t>, DataUrlFault>> included;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
      const std::string_view attribute_name = text_of(xmlTextReaderConstLocalName(reader));
      const std::string_view value = text_of(xmlTextReaderConstValue(reader));
      if (include && attribute_name == "href" && xmlTextReaderConstNamespaceUri(reader) == nullptr) {
        if (include_markup) included = data_url_bytes(value);
        continue;
      }
      attribute(attribute_name, value, parent, declared);
    }
    (void)xmlTextReaderMoveToElement(reader);

    Frame frame;
    frame.filter = parent.filter;
    const bool root = level == 0 && depth_ == 0;
    const bool placed_parent = root || parent.container;
    if (placed_parent && !declared.style_transform && declared.transform_readable) {
      frame.placed = true;
      frame.stretch = then(root ? Stretch{} : parent.stretch, declared.transform);
      frame.container = root ? name == "svg" : (name == "g" || name == "a" || name == "switch");
    }
    if (root && name == "svg") {
      root_size(declared);
      figure_.layers.size_unreadable = size_unreadable(declared);
    }
    if (name == "filter") {
      frame.filter = static_cast<std::ptrdiff_t>(figure_.filter_elements.size());
      figure_.filter_elements.push_back(FilterRecord{declared.filter_units == "userSpaceOnUse",
                                                     {declared.attributes[2], declared.attributes[3]}, 0});
      if (!declared.id.empty()) figure_.filter_ids.emplace(declared.id, figure_.filter_elements.size() - 1);
    }
    if (name == "mask" && !declared.id.empty()) figure_.mask_ids.insert(declared.id);
    if (declared.result && parent.filter >= 0) {
      ++figure_.filter_elements[static_cast<std::size_t>(parent.filter)].named_results;
    }
    for (ValueReferences& references : declared.filters) {
      PendingFilter pending{std::move(references), frame.placed, frame.stretch, std::nullopt};
      if (frame.placed) pending.box = bounding_box(name, declared);
      figure_.filters.push_back(std::move(pending));
    }
    if (static_cast<std::size_t>(level) >= frames_.size()) frames_.resize(static_cast<std::size_t>(level) + 1);
    frames_[static_cast<std::size_t>(level)] = frame;

    if (included) include_document(std::move(*included));
    // librsvg builds a style element's sheet from its own text alone: it ignores whatever element
    // stands inside it (another style element, an xi:include, anything), with that element's text,
    // and the sheet goes on after it. Those elements are still read as any other (attributes, an
    // include's document), which can only count more than librsvg draws.
    if (name == "style" && style_depth_ < 0 && xmlTextReaderIsEmptyElement(reader) == 0) {
      style_depth_ = level;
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
      style_sheet(style_text_);
      style_text_.clear();
      style_text_.shrink_to_fit();
    }
  }

  void uncounted(UncountedLayers what) { figure_.uncounted(what); }

 private:
  // An open element as its descendants see it.
  struct Frame {
    bool placed = false;     // its user space on the page can be read: `stretch` bounds it
    bool container = false;  // its children are drawn in its user space, in place (svg root, g, a, switch)
    Stretch stretch;
    std::ptrdiff_t filter = -1;  // the filter element it stands in, or -1
  };

  // What one element's attributes declare.
  struct ElementDeclarations {
    std::string id;
    std::string filter_units;
    std::array<std::string, kGeometryProperties.size()> attributes = {};  // geometry as attributes
    std::array<std::optional<std::string>, kGeometryProperties.size()> styled = {};  // and in its style
    std::array<std::string, 7> more = {};  // x1, y1, x2, y2, points, viewBox, preserveAspectRatio
    Stretch transform;
    bool transform_readable = true;
    bool style_transform = false;  // its style attribute sets a transform
    bool result = false;
    std::vector<ValueReferences> filters;
  };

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

  void attribute(std::string_view name, std::string_view value, const Frame& parent, ElementDeclarations& declared) {
    if (name == "style") {
      css_text(value);
      for_each_declaration(value, false, [&](const std::string& property, std::string_view declared_value) {
        declaration(property, declared_value, &declared);
      });
      return;
    }
    if (name == "href" && embeds_document(value)) uncounted(UncountedLayers::EmbeddedDocument);
    // librsvg reads every presentation attribute with its CSS parser: escapes are read before any
    // url() is judged.
    if (refers_to_data_url(decode_css_lowered(value))) uncounted(UncountedLayers::EmbeddedDocument);
    if (name == "filter" || name == "mask") return declaration(std::string(name), value, &declared);
    if (name == "id") declared.id = value;
    if (name == "filterUnits") declared.filter_units = trimmed(value);
    if (name == "result" && parent.filter >= 0) declared.result = true;
    if (name == "transform") {
      const auto stretch = parse_transform(value);
      declared.transform_readable = stretch.has_value();
      if (stretch) declared.transform = *stretch;
    }
    if (const auto geometry = geometry_index(name)) declared.attributes[*geometry] = value;
    constexpr std::array<std::string_view, 7> kMore = {"x1", "y1", "x2", "y2", "points", "viewBox",
                                                       "preserveAspectRatio"};
    for (std::size_t i = 0; i < kMore.size(); ++i) {
      if (name == kMore[i]) declared.more[i] = value;
    }
  }

  // A declaration of a style attribute or presentation attribute (`element`), or of a style sheet,
  // whose elements are not known (nullptr).
  void declaration(const std::string& property, std::string_view value, ElementDeclarations* element) {
    if (property == "filter" && !is_none(value)) {
      ValueReferences references = references_of(value);
      if (element != nullptr) {
        element->filters.push_back(std::move(references));
      } else {
        figure_.filters.push_back(PendingFilter{std::move(references), false, {}, std::nullopt});
      }
    }
    if (property == "mask" && !is_none(value)) {
      for (std::string& id : references_of(value).ids) figure_.masks_referred_to.insert(std::move(id));
    }
    const bool moves = property == "transform" && !is_none(value);
    const auto geometry = geometry_index(property);
    if (element == nullptr) {
      if (moves || geometry) figure_.sheet_moves = true;
      return;
    }
    if (moves) element->style_transform = true;
    if (geometry) element->styled[*geometry] = decode_css_lowered(value);
  }

  void css_text(std::string_view text) {
    const std::string decoded = decode_css_lowered(text);
    if (decoded.find("@import") != std::string::npos) uncounted(UncountedLayers::ImportedStyleSheet);
    if (refers_to_data_url(decoded)) uncounted(UncountedLayers::EmbeddedDocument);
  }

  void style_sheet(std::string_view text) {
    css_text(text);
    for_each_declaration(text, true, [&](const std::string& property, std::string_view value) {
      declaration(property, value, nullptr);
    });
  }

  // A geometry property's length in user units: its style's value over its attribute's.
  static std::optional<double> geometry_length(const ElementDeclarations& declared, std::string_view property,
                                               double absent) {
    const std::size_t i = *geometry_index(property);
    const std::string_view text = declared.styled[i] ? std::string_view(*declared.styled[i]) : declared.attributes[i];
    if (trimmed(text).empty()) return absent;
    const auto length = parse_length(text);
    if (!length || length->percent) return std::nullopt;
    return length->value;
  }

  // The bounding box of a shape whose geometry its own attributes and style give, in its user units.
  static std::optional<std::pair<double, double>> bounding_box(std::string_view name,
                                                               const ElementDeclarations& declared) {
    auto pair_of = [](std::optional<double> w, std::optional<double> h) -> std::optional<std::pair<double, double>> {
      if (!w || !h) return std::nullopt;
      return std::pair{std::fabs(*w), std::fabs(*h)};
    };
    if (name == "rect" || name == "image") {
      if (trimmed(declared.attributes[2]).empty() && !declared.styled[2]) return std::nullopt;
      if (trimmed(declared.attributes[3]).empty() && !declared.styled[3]) return std::nullopt;
      return pair_of(geometry_length(declared, "width", 0), geometry_length(declared, "height", 0));
    }
    if (name == "circle") {
      const auto r = geometry_length(declared, "r", 0);
      return pair_of(r ? std::optional(*r * 2) : std::nullopt, r ? std::optional(*r * 2) : std::nullopt);
    }
    if (name == "ellipse") {
      const auto rx = geometry_length(declared, "rx", 0);
      const auto ry = geometry_length(declared, "ry", 0);
      return pair_of(rx ? std::optional(*rx * 2) : std::nullopt, ry ? std::optional(*ry * 2) : std::nullopt);
    }
    if (name == "line") {
      std::array<double, 4> ends{};
      for (std::size_t i = 0; i < 4; ++i) {
        const auto length = trimmed(declared.more[i]).empty() ? std::optional(Length{}) : parse_length(declared.more[i]);
        if (!length || length->percent) return std::nullopt;
        ends[i] = length->value;
      }
      return std::pair{std::fabs(ends[2] - ends[0]), std::fabs(ends[3] - ends[1])};
    }
    if (name == "polyline" || name == "polygon") {
      NumberList points{declared.more[4]};
      double low_x = 0, high_x = 0, low_y = 0, high_y = 0;
      for (std::size_t i = 0;; ++i) {
        const auto x = points.number();
        if (!x) break;
        const auto y = points.number();
        if (!y) break;
        low_x = i == 0 ? *x : std::min(low_x, *x);
        high_x = i == 0 ? *x : std::max(high_x, *x);
        low_y = i == 0 ? *y : std::min(low_y, *y);
        high_y = i == 0 ? *y : std::max(high_y, *y);
      }
      return std::pair{high_x - low_x, high_y - low_y};
    }
    return std::nullopt;
  }

  // The root's user space as the page shows it: its viewBox, or its declared size (absent or in
  // percent, a percentage of the 100 x 100 default).
  void root_size(const ElementDeclarations& declared) {
    NumberList box{declared.more[5]};
    std::array<std::optional<double>, 4> values;
    for (auto& value : values) value = box.number();
    box.skip_separators();
    if (values[3] && box.at == box.text.size() && *values[2] > 0 && *values[3] > 0) {
      // Fitted into the page whole (the default), covering it ("slice"), or stretched ("none").
      const std::string fit = lowered(trimmed(declared.more[6]));
      const auto scale = fit.starts_with("none")           ? FigureUserSpace::Fit::Stretched
                         : fit.find("slice") != std::string::npos ? FigureUserSpace::Fit::Covered
                                                                  : FigureUserSpace::Fit::Whole;
      figure_.layers.user_space = FigureUserSpace{*values[2], *values[3], scale};
      return;
    }
    if (declared.styled[2] || declared.styled[3]) return;  // the size its style sets
    std::array<double, 2> size{};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string_view text = declared.attributes[2 + i];
      const auto length = trimmed(text).empty() ? std::optional(Length{100, true}) : parse_length(text);
      if (!length || !(length->value > 0)) return;
      size[i] = length->value;  // a percentage of 100 user units is as many units
    }
    figure_.layers.user_space = FigureUserSpace{size[0], size[1], FigureUserSpace::Fit::Stretched};
  }

  // Whether the root's width or height is negative or cannot be read as a length: librsvg drops
  // such a value and reads the side as absent, the figure's parser has no size for it.
  static bool size_unreadable(const ElementDeclarations& declared) {
    for (std::size_t i = 2; i < 4; ++i) {
      const std::string value = lowered(trimmed(declared.attributes[i]));
      if (value.empty() || value == "auto") continue;
      NumberList number{value};
      const auto parsed = number.number();
      const std::string_view unit = trimmed(std::string_view(value).substr(number.at));
      if (!parsed || *parsed < 0) return true;
      if (unit != "em" && unit != "ex" && !parse_length(value)) return true;
    }
    return false;
  }

  FigureReading& figure_;  // what every document of the figure adds to
  const int depth_;
  std::vector<Frame> frames_;  // the open elements by depth
  int style_depth_ = -1;       // the depth of the open style element, or -1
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

// A filter region's width and height in the user units of the element it applies to, or none when
// it cannot be read: user-space units (a percentage of the root's user space), or fractions of the
// element's bounding box (-10 %, -10 %, 120 %, 120 % when the region is not given, as for filter
// functions).
std::optional<std::pair<double, double>> region_of(const FilterRecord* filter, const PendingFilter& pending,
                                                   const std::optional<FigureUserSpace>& user_space) {
  std::array<double, 2> size{};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string_view text = filter != nullptr ? std::string_view(filter->size[i]) : std::string_view();
    const auto length = trimmed(text).empty() ? std::optional(Length{120, true}) : parse_length(text);
    if (!length) return std::nullopt;
    if (filter != nullptr && filter->user_space) {
      if (!length->percent) {
        size[i] = length->value;
      } else if (user_space) {
        size[i] = length->value / 100 * (i == 0 ? user_space->width : user_space->height);
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (!pending.box) return std::nullopt;
    const double fraction = length->percent ? length->value / 100 : length->value;
    size[i] = fraction * (i == 0 ? pending.box->first : pending.box->second);
  }
  return std::pair{std::max(size[0], 0.0), std::max(size[1], 0.0)};
}

// The filter declarations resolved against the figure's filter elements, and the mask elements
// its mask declarations refer to.
void resolve(FigureReading& figure) {
  // Where a style sheet moves or resizes elements, or an element is drawn again elsewhere through
  // <use>, no element's place is known.
  const bool places_known = !figure.sheet_moves && !figure.uses;
  for (const PendingFilter& pending : figure.filters) {
    std::uint64_t entries = 0;
    std::uint64_t largest = 0;
    bool page = !pending.placed || !places_known;
    double width = 0, height = 0;
    auto add = [&](std::uint64_t surfaces, const std::optional<std::pair<double, double>>& region) {
      ++entries;
      largest = std::max(largest, surfaces);
      if (!region) {
        page = true;
        return;
      }
      width = std::max(width, region->first);
      height = std::max(height, region->second);
    };
    for (std::uint64_t i = 0; i < pending.references.functions; ++i) {
      add(kFilterWorkSurfaces - kFilterLayerSurfaces, region_of(nullptr, pending, figure.layers.user_space));
    }
    for (const std::string& id : pending.references.ids) {
      const auto found = figure.filter_ids.find(id);
      if (found == figure.filter_ids.end()) continue;
      const FilterRecord& filter = figure.filter_elements[found->second];
      add(kFilterWorkSurfaces - kFilterLayerSurfaces + filter.named_results,
          region_of(&filter, pending, figure.layers.user_space));
    }
    FilterUse use;
    // A list of filters runs them one after another, each on the output of the one before.
    if (entries > 0) use.region_surfaces = largest + (entries - 1);
    if (entries > 0 && !page) {
      const Stretch& s = pending.stretch;
      use.extent = std::pair{s.a * width + s.c * height, s.b * width + s.d * height};
    }
    figure.layers.filters.push_back(use);
  }
  for (const std::string& id : figure.masks_referred_to) {
    if (figure.mask_ids.contains(id)) ++figure.layers.mask_elements;
  }
}

// a times b plus c, stopping at the largest 64-bit value.
std::uint64_t saturated(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (a != 0 && b > kMax / a) return kMax;
  return a * b > kMax - c ? kMax : a * b + c;
}

// A region's side in pixels: rounded out to whole pixels, at most the page's.
std::uint32_t region_side(double units, double scale, std::uint32_t page) {
  const double pixels = std::ceil(units * scale) + 1;
  return pixels < static_cast<double>(page) ? static_cast<std::uint32_t>(std::max(pixels, 0.0)) : page;
}

}  // namespace

FigureLayers read_figure_layers(std::string_view svg) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  FigureReading figure;
  figure.include_bytes_left = svg.size() * kFigureIncludedLengthFactor;
  read_document(svg, figure, 0);
  resolve(figure);
  return std::move(figure.layers);
}

LayerWork layer_work(const FigureLayers& layers, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t page = std::uint64_t{width} * height;
  // Pixels per user unit: a viewBox fitted whole or covering the page is drawn at one scale.
  double scale_x = 0, scale_y = 0;
  if (const auto& space = layers.user_space) {
    scale_x = static_cast<double>(width) / space->width;
    scale_y = static_cast<double>(height) / space->height;
    if (space->fit == FigureUserSpace::Fit::Whole) scale_x = scale_y = std::min(scale_x, scale_y);
    if (space->fit == FigureUserSpace::Fit::Covered) scale_x = scale_y = std::max(scale_x, scale_y);
  }
  LayerWork largest;
  bool first = true;
  for (const FilterUse& use : layers.filters) {
    LayerWork work;
    work.page_surfaces = kFilterLayerSurfaces;
    if (use.region_surfaces > 0) {
      const bool known = use.extent && layers.user_space;
      const std::uint32_t region_width = known ? region_side(use.extent->first, scale_x, width) : width;
      const std::uint32_t region_height = known ? region_side(use.extent->second, scale_y, height) : height;
      if (region_width == width && region_height == height) {
        work.page_surfaces += use.region_surfaces;
      } else {
        work.region_surfaces = use.region_surfaces;
        work.region_width = region_width;
        work.region_height = region_height;
      }
    }
    work.pixels = saturated(work.page_surfaces, page,
                            saturated(work.region_surfaces, std::uint64_t{work.region_width} * work.region_height));
    if (first || work.pixels > largest.pixels) largest = work;
    first = false;
  }
  if (layers.mask_elements > 0) {
    largest.page_surfaces += kMaskWorkSurfaces + layers.mask_elements;
    largest.pixels = saturated(largest.page_surfaces, page,
                               saturated(largest.region_surfaces,
                                         std::uint64_t{largest.region_width} * largest.region_height));
  }
  return largest;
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
