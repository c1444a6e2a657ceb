#include "export/figure_rewrite.hpp"

#include <fmt/format.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace palisor::exports {
namespace figure_rewriting {
namespace {

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXIncludeNamespace = "http://www.w3.org/2001/XInclude";

std::string_view text_of(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_css_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_css_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_keyword(std::string_view text, std::string_view keyword) {
  text = trimmed(text);
  return text.size() == keyword.size() &&
         std::equal(text.begin(), text.end(), keyword.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A CSS number: [+-] digits [. digits] or . digits, with an optional exponent.
bool is_css_number(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t whole = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  bool digits = at > whole;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == fraction) return false;
    digits = true;
  }
  if (!digits) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == exponent) return false;
  }
  return at == text.size();
}

// An opacity as librsvg reads one: a number or a percentage, clamped to 0..1; none when the text
// is neither.
std::optional<double> opacity_value(std::string_view text) {
  text = trimmed(text);
  bool percent = false;
  if (!text.empty() && text.back() == '%') {
    percent = true;
    text.remove_suffix(1);
  }
  if (!is_css_number(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  if (percent) value /= 100;
  return std::clamp(value, 0.0, 1.0);
}

// One declaration of a style attribute.
struct StyleDeclaration {
  std::string_view name;
  std::string_view value;  // without "!important"
  bool important = false;
};

// The declarations of a style attribute, or none when the reading cannot be sure of them
// (comments, escapes, strings, entity references left in the value, a name not in lower case).
std::optional<std::vector<StyleDeclaration>> style_declarations(std::string_view style) {
  if (style.find_first_of("\\\"'&") != std::string_view::npos || style.find("/*") != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<StyleDeclaration> out;
  int parens = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= style.size(); ++at) {
    const char c = at < style.size() ? style[at] : ';';
    if (c == '(') ++parens;
    if (c == ')') --parens;
    if (c != ';' || (parens > 0 && at < style.size())) continue;
    const std::string_view piece = trimmed(style.substr(start, at - start));
    start = at + 1;
    if (piece.empty()) continue;
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    StyleDeclaration declaration{trimmed(piece.substr(0, colon)), trimmed(piece.substr(colon + 1)), false};
    if (declaration.name.empty() ||
        !std::all_of(declaration.name.begin(), declaration.name.end(),
                     [](char n) { return (n >= 'a' && n <= 'z') || n == '-' || is_digit(n); })) {
      return std::nullopt;
    }
    if (const std::size_t bang = declaration.value.rfind('!'); bang != std::string_view::npos) {
      if (!is_keyword(declaration.value.substr(bang + 1), "important")) return std::nullopt;
      declaration.important = true;
      declaration.value = trimmed(declaration.value.substr(0, bang));
    }
    out.push_back(declaration);
  }
  return out;
}

// The properties that decide whether a shape's opacity can be folded into its paint.
enum class Property : std::uint8_t {
  Opacity,
  Fill,
  Stroke,
  FillOpacity,
  StrokeOpacity,
  MarkerStart,
  MarkerMid,
  MarkerEnd,
  Marker,
  Filter,
  Mask,
  ClipPath,
  MixBlendMode,
  Isolation,
  Count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Property::Count)> kPropertyNames = {
    "opacity",    "fill",       "stroke", "fill-opacity", "stroke-opacity", "marker-start",   "marker-mid",
    "marker-end", "marker",     "filter", "mask",         "clip-path",      "mix-blend-mode", "isolation"};

// librsvg reads these only from CSS, never as presentation attributes.
bool css_only(Property property) {
  return property == Property::Marker || property == Property::MixBlendMode || property == Property::Isolation;
}

std::optional<Property> property_named(std::string_view name) {
  for (std::size_t i = 0; i < kPropertyNames.size(); ++i) {
    if (kPropertyNames[i] == name) return static_cast<Property>(i);
  }
  return std::nullopt;
}

// What a shape inherits from its ancestors, as far as the reading is sure of it.
struct Inherited {
  bool fill = true;  // the fill paints (black by default)
  bool stroke = false;
  double fill_opacity = 1;
  double stroke_opacity = 1;
  bool markers = false;
  bool unsure = false;    // an inherited property could not be read
  bool id_scope = false;  // the element or an ancestor has an id, which a <use> may refer to
};

// One attribute as the figure writes it inside a start tag.
struct RawAttribute {
  std::string_view name;
  std::string_view value;  // between the quotes, references not decoded
  char quote = '"';
  std::size_t begin = 0;  // the white space before it, relative to the tag
  std::size_t end = 0;    // past its closing quote
};

// A start tag from its '<' to the '>' or "/>" that closes it (not included), read as libxml2 has
// read it already; none when it cannot be read.
struct RawTag {
  std::string_view name;
  std::vector<RawAttribute> attributes;
  std::string_view tail;  // the white space after the last attribute
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<RawTag> raw_tag(std::string_view text) {
  if (text.empty() || text.front() != '<') return std::nullopt;
  RawTag tag;
  std::size_t at = 1;
  while (at < text.size() && !is_xml_space(text[at])) ++at;
  tag.name = text.substr(1, at - 1);
  while (true) {
    const std::size_t begin = at;
    while (at < text.size() && is_xml_space(text[at])) ++at;
    if (at == text.size()) {
      tag.tail = text.substr(begin);
      return tag;
    }
    if (at == begin) return std::nullopt;
    const std::size_t name = at;
    while (at < text.size() && !is_xml_space(text[at]) && text[at] != '=') ++at;
    RawAttribute attribute;
    attribute.begin = begin;
    attribute.name = text.substr(name, at - name);
    while (at < text.size() && is_xml_space(text[at])) ++at;
    if (at == text.size() || text[at] != '=') return std::nullopt;
    ++at;
    while (at < text.size() && is_xml_space(text[at])) ++at;
    if (at == text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    attribute.quote = text[at];
    const std::size_t close = text.find(attribute.quote, at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    attribute.value = text.substr(at + 1, close - at - 1);
    at = close + 1;
    attribute.end = at;
    tag.attributes.push_back(attribute);
  }
}

const RawAttribute* raw_attribute(const RawTag& tag, std::string_view name) {
  for (const RawAttribute& attribute : tag.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

// The attribute as written, with a space before it.
std::string written(std::string_view name, std::string_view value, char quote = '"') {
  return fmt::format(" {}={}{}{}", name, quote, value, quote);
}

std::string written(const RawAttribute& attribute) { return written(attribute.name, attribute.value, attribute.quote); }

// A text written into an attribute between double quotes.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

enum class Kind : std::uint8_t {
  Other,
  Shape,
  Line,
  Filter,
  Primitive,
  DropShadow,
  Style,
  TextPath,
  ForeignObject,
  Switch
};

// The filter primitives librsvg draws; a primitive without `in` takes the previous one's result.
constexpr std::array<std::string_view, 16> kPrimitives = {
    "feBlend",       "feColorMatrix",     "feComponentTransfer", "feComposite", "feConvolveMatrix", "feDiffuseLighting",
    "feDisplacementMap", "feFlood",       "feGaussianBlur",      "feImage",     "feMerge",          "feMorphology",
    "feOffset",      "feSpecularLighting", "feTile",             "feTurbulence"};

Kind kind_of(std::string_view name) {
  if (name == "rect" || name == "circle" || name == "ellipse" || name == "polyline" || name == "polygon" ||
      name == "path") {
    return Kind::Shape;
  }
  if (name == "line") return Kind::Line;
  if (name == "filter") return Kind::Filter;
  if (name == "feDropShadow") return Kind::DropShadow;
  if (std::find(kPrimitives.begin(), kPrimitives.end(), name) != kPrimitives.end()) return Kind::Primitive;
  if (name == "style") return Kind::Style;
  if (name == "textPath") return Kind::TextPath;
  if (name == "foreignObject") return Kind::ForeignObject;
  if (name == "switch") return Kind::Switch;
  return Kind::Other;
}

// What a filter's next primitive takes as its input when it names none.
struct FilterChain {
  bool any = false;                 // a primitive came before
  std::string result;               // the previous primitive's result as written, when it has one
  char quote = '"';
  bool has_result = false;
  std::size_t insert_at = 0;        // where a result attribute can be added to it
  bool named_by_rewrite = false;    // the result was added by the rewrite already
};

struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// An opacity folded into a shape's paint, kept when the whole figure allows it.
struct Fold {
  Edit edit;
  bool reachable_by_use = false;
};

struct Frame {
  Kind kind = Kind::Other;
  Inherited inherited;
  FilterChain chain;            // for a filter
  std::size_t begin = 0;        // for a drop shadow: where its start tag begins
  std::string replacement;      // for a drop shadow: the primitives it stands for
  bool rewritable = false;
};

std::string cannot_draw(std::string_view element, std::string_view where = {}) {
  return fmt::format("the figure's SVG uses <{}>{}, which this program cannot draw; nothing was written", element,
                     where);
}

class Rewriter {
 public:
  Rewriter(std::string_view svg, std::string token) : svg_(svg), token_(std::move(token)) {}

  void set_context(xmlParserCtxtPtr context) { context_ = context; }

  std::optional<std::string> refusal() const { return refusal_; }

  void start(xmlParserCtxtPtr context, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
             int attribute_count, int defaulted, const xmlChar** attributes) {
    const bool nested = context != context_;  // inside an entity's text
    // Offsets into the figure's text are exact only while the parser reads its bytes unconverted.
    if (!nested && context->input != nullptr && context->input->buf != nullptr &&
        context->input->buf->encoder != nullptr && offsets_) {
      no_offsets(" in a document not encoded as UTF-8");
    }
    const std::string_view name = text_of(local);
    const std::string_view space = text_of(uri);
    Frame frame;
    frame.inherited = frames_.empty() ? Inherited{} : frames_.back().inherited;
    if (space == kXIncludeNamespace) include_ = true;
    const bool svg_element = uri == nullptr || space == kSvgNamespace;
    frame.kind = svg_element ? kind_of(name) : Kind::Other;
    if (svg_element && name == "use") use_ = true;
    if (frame.kind == Kind::TextPath || frame.kind == Kind::ForeignObject) {
      if (frame.kind == Kind::TextPath || !inside(Kind::Switch)) refusable_.push_back(frames_.size());
    }
    if (!refusable_.empty() && refusable_.back() < frames_.size()) refuse_content();
    if (frame.kind == Kind::DropShadow && !frames_.empty() && frames_.back().kind == Kind::Filter) {
      if (nested) {
        refuse(cannot_draw("feDropShadow", " inside an XML entity"));
      } else if (!offsets_) {
        refuse(cannot_draw("feDropShadow", offsets_reason_));
      }
    }

    // The element's own values of the properties that decide a fold: presentation attributes,
    // then the style attribute's declarations over them.
    std::array<std::optional<std::string_view>, static_cast<std::size_t>(Property::Count)> own{};
    bool unsure = defaulted > 0;
    bool uses_var = false;
    bool has_id = false;
    std::optional<std::string_view> style;
    for (int i = 0; i < attribute_count; ++i) {
      const xmlChar** attribute = attributes + i * 5;
      if (attribute[2] != nullptr) continue;  // in a namespace
      const std::string_view attribute_name = text_of(attribute[0]);
      const std::string_view value(reinterpret_cast<const char*>(attribute[3]),
                                   static_cast<std::size_t>(attribute[4] - attribute[3]));
      if (attribute_name == "id") has_id = true;
      if (frames_.empty() && attribute_name == "class") root_classes_ = std::string(value);
      if (value.find("var(") != std::string_view::npos) uses_var = true;
      if (attribute_name == "style") note_custom_declarations(value);
      if (attribute_name == "style") {
        style = value;
        continue;
      }
      const auto property = property_named(attribute_name);
      if (!property || css_only(*property)) continue;
      if (value.find('&') != std::string_view::npos) unsure = true;
      own[static_cast<std::size_t>(*property)] = value;
    }
    std::optional<std::vector<StyleDeclaration>> declarations;
    if (style) {
      declarations = style_declarations(*style);
      if (!declarations) {
        unsure = true;
      } else {
        for (const StyleDeclaration& declaration : *declarations) {
          if (const auto property = property_named(declaration.name)) {
            own[static_cast<std::size_t>(*property)] = declaration.value;
          }
        }
      }
    }
    auto value_of = [&](Property property) { return own[static_cast<std::size_t>(property)]; };
    Inherited& state = frame.inherited;
    state.unsure = state.unsure || unsure;
    state.id_scope = state.id_scope || has_id;
    // "none" paints nothing, nor does "transparent": a fill of no colour leaves every pixel as it was.
    auto paint = [&](Property property, bool& paints) {
      if (const auto value = value_of(property); value && !is_keyword(*value, "inherit")) {
        paints = !is_keyword(*value, "none") && !is_keyword(*value, "transparent");
      }
    };
    paint(Property::Fill, state.fill);
    paint(Property::Stroke, state.stroke);
    auto opacity = [&](Property property, double& target) {
      if (const auto value = value_of(property); value && !is_keyword(*value, "inherit")) {
        const auto read = opacity_value(*value);
        if (read) target = *read;
        else state.unsure = true;
      }
    };
    opacity(Property::FillOpacity, state.fill_opacity);
    opacity(Property::StrokeOpacity, state.stroke_opacity);
    for (Property marker : {Property::MarkerStart, Property::MarkerMid, Property::MarkerEnd, Property::Marker}) {
      if (const auto value = value_of(marker); value && !is_keyword(*value, "inherit")) {
        state.markers = !is_keyword(*value, "none");
      }
    }

    const std::size_t cursor = nested ? 0 : static_cast<std::size_t>(xmlByteConsumed(context));
    if (uses_var) {
      if (nested || !offsets_) {
        refuse(cannot_draw_custom("var()"));
      } else {
        var_uses_.push_back(VarUse{svg_.rfind('<', cursor), cursor});
      }
    }
    if ((frame.kind == Kind::Shape || frame.kind == Kind::Line) && !nested && offsets_ && !uses_var &&
        value_of(Property::Opacity)) {
      fold_opacity(frame, cursor, prefix, local, value_of, declarations);
    }
    if (!frames_.empty() && frames_.back().kind == Kind::Filter && !nested && offsets_) {
      FilterChain& chain = frames_.back().chain;
      if (frame.kind == Kind::DropShadow) {
        frame.begin = svg_.rfind('<', cursor);
        frame.rewritable = drop_shadow(frame, chain, cursor, prefix);
      } else if (frame.kind == Kind::Primitive) {
        const auto tag = raw_tag(svg_.substr(svg_.rfind('<', cursor), cursor - svg_.rfind('<', cursor)));
        chain = FilterChain{};
        chain.any = true;
        chain.insert_at = cursor;  // at the "/>" or ">" that closes its start tag
        if (const RawAttribute* result = tag ? raw_attribute(*tag, "result") : nullptr) {
          chain.has_result = true;
          chain.result = std::string(result->value);
          chain.quote = result->quote;
        }
      }
    }
    frames_.push_back(std::move(frame));
  }

  void end(xmlParserCtxtPtr context) {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    if (frame.kind == Kind::DropShadow && frame.rewritable && context == context_) {
      edits_.push_back(Edit{frame.begin, static_cast<std::size_t>(xmlByteConsumed(context)),
                            std::move(frame.replacement)});
    }
    if (frame.kind == Kind::Style) sheets_ += ' ';
    if (!refusable_.empty() && refusable_.back() == frames_.size() - 1) refusable_.pop_back();
    frames_.pop_back();
  }

  void characters(std::string_view text) {
    if (!frames_.empty() && frames_.back().kind == Kind::Style) sheets_ += text;
    if (!refusable_.empty() && !trimmed(text).empty()) refuse_content();
  }

  void no_offsets(std::string reason) {
    offsets_ = false;
    offsets_reason_ = std::move(reason);
  }

  void linked_sheet() { sheet_unsure_ = true; }

  // Custom properties (var()) resolved where the figure's own declaration of one is sure to reach
  // every element: librsvg 2.54 reads no custom property, and drops a value that uses one.
  void finish() {
    if (sheets_.find("var(") != std::string::npos) {
      refuse(cannot_draw_custom("var() in a style sheet"));
      return;
    }
    if (var_uses_.empty()) return;
    if (!read_custom_declarations()) {
      refuse(cannot_draw_custom("var()"));
      return;
    }
    for (const VarUse& use : var_uses_) {
      const auto tag = raw_tag(svg_.substr(use.begin, use.end - use.begin));
      if (!tag) {
        refuse(cannot_draw_custom("var()"));
        return;
      }
      std::string text = fmt::format("<{}", tag->name);
      bool written_out = false;
      for (const RawAttribute& attribute : tag->attributes) {
        if (attribute.value.find("var(") == std::string_view::npos) {
          text += written(attribute);
          continue;
        }
        auto value = substituted(attribute.value);
        if (!value) return;
        text += written(attribute.name, *value, '"');
        written_out = true;
      }
      // var() spelled with character references, which the markup's text does not show as such.
      if (!written_out) {
        refuse(cannot_draw_custom("var()"));
        return;
      }
      text += tag->tail;
      edits_.push_back(Edit{use.begin, use.end, std::move(text)});
    }
  }

  // The figure with its edits made.
  std::string result() {
    // A style sheet may set any of the properties a fold reads, on any element: the folds are
    // kept only when no sheet can.
    static constexpr std::array<std::string_view, 11> kSheetWords = {
        "opacity", "fill", "stroke", "marker", "filter", "mask", "clip", "blend", "isolation", "\\", "@import"};
    std::string sheets;
    for (char c : sheets_) sheets.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    const bool sheet_sets = sheet_unsure_ || std::any_of(kSheetWords.begin(), kSheetWords.end(), [&](auto word) {
                              return sheets.find(word) != std::string::npos;
                            });
    if (!sheet_sets && !include_) {
      for (Fold& fold : folds_) {
        if (!(fold.reachable_by_use && use_)) edits_.push_back(std::move(fold.edit));
      }
    }
    if (edits_.empty() || !offsets_) return std::string(svg_);
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(svg_.size() + svg_.size() / 8);
    std::size_t at = 0;
    for (const Edit& edit : edits_) {
      if (edit.begin < at) return std::string(svg_);  // overlapping edits: none is made
      out.append(svg_.substr(at, edit.begin - at));
      out += edit.text;
      at = edit.end;
    }
    out.append(svg_.substr(at));
    return out;
  }

 private:
  struct VarUse {
    std::size_t begin = 0;  // the start tag's '<'
    std::size_t end = 0;    // its closing "/>" or ">"
  };

  static bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  static std::string cannot_draw_custom(std::string_view what) {
    return fmt::format("the figure's SVG uses {}, whose value this program cannot tell; nothing was written", what);
  }

  // Every custom property a style attribute declares: such a declaration reaches only part of the
  // figure, so none of that name is resolved.
  void note_custom_declarations(std::string_view style) {
    for (std::size_t at = style.find("--"); at != std::string_view::npos; at = style.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < style.size() && is_name_character(style[end])) ++end;
      std::size_t colon = end;
      while (colon < style.size() && is_css_space(style[colon])) ++colon;
      if (colon < style.size() && style[colon] == ':') {
        custom_[std::string(style.substr(at, end - at))].count += 2;
      }
    }
  }

  // The custom properties the style sheets declare, with the rules that declare them; false when
  // the sheets cannot be read for sure (escapes, comments, strings, nested rules, var() in them).
  bool read_custom_declarations() {
    const std::string_view sheets = sheets_;
    if (sheets.find_first_of("\\\"'") != std::string_view::npos || sheets.find("/*") != std::string_view::npos ||
        sheets.find("var(") != std::string_view::npos) {
      return sheets.find("--") == std::string_view::npos && sheets.find("var(") == std::string_view::npos;
    }
    std::size_t at = 0;
    while (at < sheets.size()) {
      const std::size_t open = sheets.find('{', at);
      if (open == std::string_view::npos) break;
      const std::size_t close = sheets.find('}', open);
      const bool nested = close != std::string_view::npos &&
                          sheets.substr(open + 1, close - open - 1).find('{') != std::string_view::npos;
      if (close == std::string_view::npos || nested) {
        return sheets.find("--") == std::string_view::npos;
      }
      const std::string_view selector = trimmed(sheets.substr(at, open - at));
      const std::string_view body = sheets.substr(open + 1, close - open - 1);
      for (std::size_t start = 0; start <= body.size();) {
        const std::size_t end = std::min(body.find(';', start), body.size());
        const std::string_view declaration = trimmed(body.substr(start, end - start));
        start = end + 1;
        if (!declaration.starts_with("--")) continue;
        const std::size_t colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        CustomProperty& property = custom_[std::string(trimmed(declaration.substr(0, colon)))];
        ++property.count;
        property.value = std::string(trimmed(declaration.substr(colon + 1)));
        property.reaches_all = reaches_every_element(selector);
      }
      at = close + 1;
    }
    return true;
  }

  // Whether a rule's selector matches the root, from which its custom properties inherit to every
  // element: ":root", "svg", "*", or a class of the root's, alone or in :where().
  bool reaches_every_element(std::string_view selector) const {
    if (selector.starts_with(":where(") && selector.ends_with(")")) {
      selector = trimmed(selector.substr(7, selector.size() - 8));
    }
    if (selector == ":root" || selector == "svg" || selector == "*") return true;
    if (!selector.starts_with(".")) return false;
    const std::string_view name = selector.substr(1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_character)) return false;
    std::string_view classes = root_classes_;
    while (!classes.empty()) {
      classes = trimmed(classes);
      const std::size_t end = std::min(classes.find_first_of(" \t\n\r"), classes.size());
      if (classes.substr(0, end) == name) return true;
      classes.remove_prefix(end);
    }
    return false;
  }

  // The attribute's text with each var() replaced by the value it takes; none (and the figure
  // refused) when one cannot be told for sure.
  std::optional<std::string> substituted(std::string_view value) {
    if (value.find('&') != std::string_view::npos) {
      refuse(cannot_draw_custom("var()"));
      return std::nullopt;
    }
    std::string out;
    std::size_t at = 0;
    for (std::size_t use = value.find("var("); use != std::string_view::npos; use = value.find("var(", at)) {
      out.append(value.substr(at, use - at));
      std::size_t close = use + 4;
      for (int depth = 1; close < value.size(); ++close) {
        if (value[close] == '(') ++depth;
        if (value[close] == ')' && --depth == 0) break;
      }
      const std::string_view inside = value.substr(use + 4, std::min(close, value.size()) - use - 4);
      const std::size_t comma = inside.find(',');
      const std::string name(trimmed(inside.substr(0, comma)));
      const auto found = custom_.find(name);
      const std::string_view written_use = value.substr(use, std::min(close + 1, value.size()) - use);
      if (close >= value.size() || inside.find("var(") != std::string_view::npos) {
        refuse(cannot_draw_custom(written_use));
        return std::nullopt;
      }
      if (found == custom_.end()) {
        // Declared nowhere: the fallback, or the value is dropped as librsvg drops it.
        if (comma == std::string_view::npos) return std::string(value);
        out += escaped(trimmed(inside.substr(comma + 1)));
      } else if (found->second.count == 1 && found->second.reaches_all && !found->second.value.empty() &&
                 found->second.value.find_first_of("!;") == std::string::npos) {
        out += escaped(found->second.value);
      } else {
        refuse(cannot_draw_custom(written_use));
        return std::nullopt;
      }
      at = close + 1;
    }
    out.append(value.substr(std::min(at, value.size())));
    return out;
  }

  bool inside(Kind kind) const {
    return std::any_of(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.kind == kind; });
  }

  void refuse(std::string text) {
    if (!refusal_) refusal_ = std::move(text);
  }

  void refuse_content() {
    const Kind kind = frames_[refusable_.back()].kind;
    refuse(cannot_draw(kind == Kind::TextPath ? "textPath" : "foreignObject"));
  }

  std::string element_name(const xmlChar* prefix, std::string_view local) const {
    return prefix ? fmt::format("{}:{}", text_of(prefix), local) : std::string(local);
  }

  template <class ValueOf>
  void fold_opacity(const Frame& frame, std::size_t cursor, const xmlChar* prefix, const xmlChar* local,
                    ValueOf value_of, const std::optional<std::vector<StyleDeclaration>>& declarations) {
    const Inherited& state = frame.inherited;
    if (state.unsure || state.markers) return;
    for (Property layered : {Property::Filter, Property::Mask, Property::ClipPath}) {
      if (const auto value = value_of(layered); value && !is_keyword(*value, "none")) return;
    }
    if (value_of(Property::MixBlendMode) || value_of(Property::Isolation)) return;
    const auto opacity = opacity_value(*value_of(Property::Opacity));
    if (!opacity) return;
    // A line has no area: its fill paints nothing.
    const bool fill = state.fill && frame.kind != Kind::Line;
    if (fill == state.stroke) return;
    const Property target = fill ? Property::FillOpacity : Property::StrokeOpacity;
    const double folded = *opacity * (fill ? state.fill_opacity : state.stroke_opacity);

    const std::size_t begin = svg_.rfind('<', cursor);
    const auto tag = raw_tag(svg_.substr(begin, cursor - begin));
    if (!tag || tag->name != element_name(prefix, text_of(local))) return;
    const std::string_view target_name = kPropertyNames[static_cast<std::size_t>(target)];
    std::string text = fmt::format("<{}", tag->name);
    for (const RawAttribute& attribute : tag->attributes) {
      if (attribute.name == "opacity" || attribute.name == target_name) continue;
      if (attribute.name == "style" && declarations) {
        std::string style;
        for (const StyleDeclaration& declaration : *declarations) {
          if (declaration.name == "opacity" || declaration.name == target_name) continue;
          if (!style.empty()) style += "; ";
          style += fmt::format("{}: {}{}", declaration.name, declaration.value,
                               declaration.important ? " !important" : "");
        }
        if (!style.empty()) text += written("style", escaped(style));
        continue;
      }
      text += written(attribute);
    }
    text += written(target_name, fmt::format("{}", folded));
    text += tag->tail;
    folds_.push_back(Fold{Edit{begin, cursor, std::move(text)}, state.id_scope});
  }

  // The primitives a drop shadow stands for, in frame.replacement; false when it cannot be
  // rewritten (and the figure is refused).
  bool drop_shadow(Frame& frame, FilterChain& chain, std::size_t cursor, const xmlChar* prefix) {
    const auto tag = raw_tag(svg_.substr(frame.begin, cursor - frame.begin));
    if (!tag) {
      refuse(cannot_draw("feDropShadow"));
      return false;
    }
    auto name = [&](std::string_view local) { return element_name(prefix, local); };
    // The input as written, or the previous primitive's result, named by the rewrite when it has none.
    std::string input = "SourceGraphic";
    char input_quote = '"';
    if (const RawAttribute* in = raw_attribute(*tag, "in")) {
      input = std::string(in->value);
      input_quote = in->quote;
    } else if (chain.any) {
      if (!chain.has_result) {
        chain.result = fmt::format("{}-{}-input", token_, ++names_);
        chain.quote = '"';
        chain.has_result = true;
        edits_.push_back(Edit{chain.insert_at, chain.insert_at, written("result", chain.result)});
      } else if (chain.result.empty()) {
        refuse(cannot_draw("feDropShadow"));
        return false;
      }
      input = chain.result;
      input_quote = chain.quote;
    }
    const std::string stem = fmt::format("{}-{}", token_, ++names_);
    // What each new primitive keeps of the drop shadow: its region, its style and presentation
    // attributes (flood-color, flood-opacity, color-interpolation-filters, …), never its id or the
    // attributes the primitives are given below.
    std::string kept;
    for (const RawAttribute& attribute : tag->attributes) {
      static constexpr std::array<std::string_view, 7> kOwn = {"id", "in", "in2", "result", "dx", "dy",
                                                               "stdDeviation"};
      if (std::find(kOwn.begin(), kOwn.end(), attribute.name) == kOwn.end()) kept += written(attribute);
    }
    auto own = [&](std::string_view attribute_name, std::string_view fallback) {
      const RawAttribute* attribute = raw_attribute(*tag, attribute_name);
      return attribute ? written(attribute->name, attribute->value, attribute->quote)
                       : written(attribute_name, fallback);
    };
    const std::string input_attribute = written("in", input, input_quote);
    std::string& out = frame.replacement;
    // Only the offset shadow is named, for the composite's second input: every other step takes the
    // one before it, so librsvg keeps no other result of the shadow to the filter's end.
    std::string alpha = written("in", "SourceAlpha");
    const std::string_view plain_input = input;
    if (!(plain_input == "SourceGraphic" || plain_input == "SourceAlpha")) {
      out += fmt::format("<{}{} type=\"matrix\" values=\"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0\"{}/>",
                         name("feColorMatrix"), input_attribute, kept);
      alpha.clear();
    }
    out += fmt::format("<{}{}{}{}/>", name("feGaussianBlur"), alpha, own("stdDeviation", "2"), kept);
    out += fmt::format("<{}{}{}{}{}/>", name("feOffset"), own("dx", "2"), own("dy", "2"),
                       written("result", stem + "-offset"), kept);
    out += fmt::format("<{}{}/>", name("feFlood"), kept);
    out += fmt::format("<{}{} operator=\"in\"{}/>", name("feComposite"), written("in2", stem + "-offset"), kept);
    const RawAttribute* result = raw_attribute(*tag, "result");
    const std::string result_attribute = result ? written(*result) : written("result", stem);
    out += fmt::format("<{}{}{}><{}/><{}{}/></{}>", name("feMerge"), result_attribute, kept, name("feMergeNode"),
                       name("feMergeNode"), input_attribute, name("feMerge"));
    // The next primitive without `in` takes the merge's result.
    chain = FilterChain{};
    chain.any = true;
    chain.has_result = true;
    chain.result = result ? std::string(result->value) : stem;
    chain.quote = result ? result->quote : '"';
    if (chain.result.empty()) chain.result = stem;  // an empty result names nothing; only the implicit chain reads it
    chain.named_by_rewrite = true;
    return true;
  }

  std::string_view svg_;
  std::string token_;
  xmlParserCtxtPtr context_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<std::size_t> refusable_;  // the frames of a textPath or foreignObject being read
  std::vector<Edit> edits_;
  std::vector<Fold> folds_;
  std::string sheets_;
  bool sheet_unsure_ = false;
  bool include_ = false;
  bool use_ = false;
  struct CustomProperty {
    int count = 0;  // declarations of it: one in a sheet counts 1, one in a style attribute 2
    std::string value;
    bool reaches_all = false;
  };
  std::unordered_map<std::string, CustomProperty> custom_;
  std::vector<VarUse> var_uses_;
  std::string root_classes_;
  bool offsets_ = true;
  std::string offsets_reason_;
  std::size_t names_ = 0;
  std::optional<std::string> refusal_;
};

Rewriter& rewriter_of(void* context) {
  return *static_cast<Rewriter*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void on_start(void* context, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int, const xmlChar**,
              int attribute_count, int defaulted, const xmlChar** attributes) {
  rewriter_of(context).start(static_cast<xmlParserCtxtPtr>(context), local, prefix, uri, attribute_count, defaulted,
                             attributes);
}

void on_end(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  rewriter_of(context).end(static_cast<xmlParserCtxtPtr>(context));
}

void on_characters(void* context, const xmlChar* text, int length) {
  const auto* characters = reinterpret_cast<const char*>(text);
  rewriter_of(context).characters(std::string_view(characters, static_cast<std::size_t>(length)));
}

void on_instruction(void* context, const xmlChar* target, const xmlChar*) {
  if (text_of(target) == "xml-stylesheet") rewriter_of(context).linked_sheet();
}

void on_attribute_declaration(void* context, const xmlChar* element, const xmlChar* name, int type, int def,
                              const xmlChar* value, xmlEnumerationPtr tree) {
  // A declared default gives the new primitives attributes the rewrite cannot see.
  rewriter_of(context).no_offsets(" in a document that declares attribute defaults");
  xmlSAX2AttributeDecl(context, element, name, type, def, value, tree);
}

void on_error(void*, xmlErrorPtr) {}

// A token that appears nowhere in the figure, so no name made with it can be one of the figure's:
// the stem followed by more digits than follow it anywhere in the figure (found in one pass).
std::string unused_token(std::string_view svg) {
  constexpr std::string_view kStem = "palisor-shadow";
  std::size_t longest = 0;
  bool found = false;
  for (std::size_t at = svg.find(kStem); at != std::string_view::npos; at = svg.find(kStem, at + 1)) {
    found = true;
    std::size_t digits = at + kStem.size();
    while (digits < svg.size() && is_digit(svg[digits])) ++digits;
    longest = std::max(longest, digits - at - kStem.size());
  }
  return found ? std::string(kStem) + std::string(longest + 1, '1') : std::string(kStem);
}

}  // namespace
}  // namespace figure_rewriting

std::expected<std::string, FigureRewriteRefusal> rewrite_figure_for_drawing(std::string_view svg) {
  using namespace figure_rewriting;
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  if (svg.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::string(svg);

  Rewriter rewriter(svg, unused_token(svg));
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = on_start;
  handler.endElementNs = on_end;
  handler.characters = on_characters;
  handler.cdataBlock = on_characters;
  handler.processingInstruction = on_instruction;
  // The internal subset is read as libxml2 reads it, so entities are known and their texts
  // checked; nothing is loaded from outside the figure.
  handler.startDocument = xmlSAX2StartDocument;
  handler.internalSubset = xmlSAX2InternalSubset;
  handler.entityDecl = xmlSAX2EntityDecl;
  handler.getEntity = xmlSAX2GetEntity;
  handler.getParameterEntity = xmlSAX2GetParameterEntity;
  handler.attributeDecl = on_attribute_declaration;
  handler.serror = on_error;

  xmlParserCtxtPtr context = xmlCreateMemoryParserCtxt(svg.data(), static_cast<int>(svg.size()));
  if (context == nullptr) return std::string(svg);
  std::memcpy(context->sax, &handler, sizeof handler);
  context->_private = &rewriter;
  rewriter.set_context(context);
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_BIG_LINES | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const int parsed = xmlParseDocument(context);
  const bool well_formed = parsed == 0 && context->wellFormed;
  if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
  context->myDoc = nullptr;
  xmlFreeParserCtxt(context);
  if (!well_formed) return std::string(svg);
  rewriter.finish();
  if (auto refused = rewriter.refusal()) return std::unexpected(FigureRewriteRefusal{std::move(*refused)});
  return rewriter.result();
}

}  // namespace palisor::exports
