#include "export/figure_shadow_rewrite.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>

namespace palisor::exports {
namespace {

// The filter primitives librsvg draws; a primitive without `in` takes the previous one's result.
constexpr std::array<std::string_view, 16> kShadowPrimitives = {
    "feBlend",           "feColorMatrix", "feComponentTransfer", "feComposite", "feConvolveMatrix",
    "feDiffuseLighting", "feDisplacementMap", "feFlood",          "feGaussianBlur", "feImage",
    "feMerge",           "feMorphology",  "feOffset",            "feSpecularLighting", "feTile",
    "feTurbulence"};

// The primitives a drop shadow is drawn as.
constexpr std::array<std::string_view, 6> kDrawnAs = {"feColorMatrix", "feGaussianBlur", "feOffset",
                                                      "feFlood",       "feComposite",    "feMerge"};

// The attributes the primitives are given in their own way, never copied from the shadow.
constexpr std::array<std::string_view, 13> kOwnAttributes = {
    "id", "class", "style", "in", "in2", "result", "dx", "dy", "stdDeviation", "x", "y", "width", "height"};

bool is_own(std::string_view name) {
  return std::find(kOwnAttributes.begin(), kOwnAttributes.end(), name) != kOwnAttributes.end();
}

const WrittenAttribute* shadow_attribute(std::span<const WrittenAttribute> attributes, std::string_view name) {
  for (const WrittenAttribute& attribute : attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

bool is_flood_property(std::string_view name) {
  return std::find(std::begin(kFloodProperties), std::end(kFloodProperties), name) != std::end(kFloodProperties);
}

class ShadowWriter {
 public:
  ShadowWriter(MarkupOutput& out, const DropShadowParts& parts) : out_(out), parts_(parts) {}

  void open(std::string_view primitive) {
    out_.put('<');
    out_.put(parts_.prefix);
    out_.put(primitive);
  }

  void close(std::string_view primitive) {
    out_.put("</");
    out_.put(parts_.prefix);
    out_.put(primitive);
    out_.put('>');
  }

  void put(const WrittenAttribute& attribute) {
    out_.put(' ');
    out_.put(attribute.name);
    out_.put('=');
    out_.put(attribute.quote);
    parts_.writer->attribute_value(out_, attribute);
    out_.put(attribute.quote);
  }

  // The shadow's attribute, or the value it defaults to.
  void own(std::string_view name, std::string_view fallback) {
    if (const WrittenAttribute* attribute = shadow_attribute(parts_.attributes, name)) {
      put(*attribute);
    } else {
      out_.put_attribute(name, fallback);
    }
  }

  void copied(std::string_view name) {
    if (const WrittenAttribute* attribute = shadow_attribute(parts_.attributes, name)) put(*attribute);
  }

  // What every primitive keeps of the shadow: its presentation attributes and its style, with the
  // values the cascade gives the shadow written after that style (of the flood's properties on the
  // flood only), each "!important", so that no sheet rule for a primitive's type reaches it: an
  // important declaration of the style attribute comes before every rule of a sheet.
  void kept(bool flood) {
    for (const WrittenAttribute& attribute : parts_.attributes) {
      if (!is_own(attribute.name)) put(attribute);
    }
    const WrittenAttribute* style = shadow_attribute(parts_.attributes, "style");
    bool any = style != nullptr && !css_trimmed(style->value).empty();
    const bool extra = std::any_of(parts_.values.begin(), parts_.values.end(),
                                   [&](const ShadowValue& value) { return flood || !is_flood_property(value.property); });
    if (!any && !extra) return;
    const char quote = style ? style->quote : '"';
    out_.put(" style=");
    out_.put(quote);
    if (any) parts_.writer->attribute_value(out_, *style);
    for (const ShadowValue& value : parts_.values) {
      if (!flood && is_flood_property(value.property)) continue;
      if (any) out_.put("; ");
      any = true;
      out_.put(value.property);
      out_.put(": ");
      if (value.source == ShadowValueSource::None) {
        // Unset: flood-color and flood-opacity take their initial values, the inherited ones the filter's.
        out_.put(value.property == "flood-color" ? "black" : value.property == "flood-opacity" ? "1" : "inherit");
      } else {
        parts_.writer->declaration_value(out_, value.value);
      }
      out_.put(" !important");
    }
    out_.put(quote);
  }

 private:
  MarkupOutput& out_;
  const DropShadowParts& parts_;
};

bool subject_type_may_be(std::string_view selector, std::span<const std::string_view> types) {
  // The subject is the last compound: after the last combinator outside brackets and parentheses.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t at = 0; at < selector.size(); ++at) {
    const char c = selector[at];
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (depth == 0 && (is_css_space(c) || c == '>' || c == '+' || c == '~')) start = at + 1;
  }
  const std::string_view subject = selector.substr(start);
  std::size_t end = 0;
  while (end < subject.size() && (std::isalnum(static_cast<unsigned char>(subject[end])) || subject[end] == '-' ||
                                  subject[end] == '_')) {
    ++end;
  }
  if (end == 0) return true;  // any type: "*", ".a", "#b", ":hover"
  const std::string_view type = subject.substr(0, end);
  if (end < subject.size() && subject[end] == '|') return true;  // a namespace prefix: read as unknown
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The best match of a selector list against an element: Yes with the highest specificity of its
// matching selectors, No, or Unknown when one cannot be read (which `unread` is set to).
CssSelectorMatch list_match(std::string_view selectors, std::span<const CssElement> path, std::string_view& unread) {
  CssSelectorMatch best{CssMatch::No, {}};
  static constexpr std::array<std::string_view, 8> kTypes = {"feDropShadow", "feColorMatrix", "feGaussianBlur",
                                                             "feOffset",     "feFlood",       "feComposite",
                                                             "feMerge",      "feMergeNode"};
  for (std::string_view selector : css_selector_list(selectors)) {
    if (!subject_type_may_be(selector, kTypes)) continue;
    const CssSelectorMatch match = css_selector_match(selector, path);
    if (match.match == CssMatch::Unknown) {
      unread = css_trimmed(selector);
      return match;
    }
    if (match.match == CssMatch::Yes && (best.match == CssMatch::No || match.specificity > best.specificity)) {
      best = match;
    }
  }
  return best;
}

}  // namespace

bool is_filter_primitive(std::string_view local) {
  return std::find(kShadowPrimitives.begin(), kShadowPrimitives.end(), local) != kShadowPrimitives.end();
}

void put_drop_shadow(MarkupOutput& out, const DropShadowParts& parts) {
  ShadowWriter w(out, parts);
  // Only the offset shadow is named, for the composite's second input: every other step takes the
  // one before it, so librsvg keeps no other result of the shadow to the filter's end.
  const bool alpha = parts.input.empty() || parts.input == "SourceGraphic" || parts.input == "SourceAlpha";
  if (!alpha) {
    w.open("feColorMatrix");
    out.put_attribute("in", parts.input, parts.input_quote);
    out.put(R"( type="matrix" values="0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0")");
    w.kept(false);
    out.put("/>");
  }
  w.open("feGaussianBlur");
  if (alpha) out.put_attribute("in", "SourceAlpha");
  w.own("stdDeviation", "2");
  w.kept(false);
  out.put("/>");
  w.open("feOffset");
  w.own("dx", "2");
  w.own("dy", "2");
  out.put_attribute("result", parts.offset_name);
  w.kept(false);
  out.put("/>");
  w.open("feFlood");
  w.copied("id");
  w.copied("class");
  w.kept(true);
  out.put("/>");
  w.open("feComposite");
  out.put_attribute("in2", parts.offset_name);
  out.put(R"( operator="in")");
  w.kept(false);
  out.put("/>");
  // The merge is the shadow's result: its subregion bounds what the shadow gives, and nothing before it.
  w.open("feMerge");
  if (parts.result) out.put_attribute("result", *parts.result);
  for (std::string_view region : {"x", "y", "width", "height"}) w.copied(region);
  w.kept(false);
  out.put("><");
  out.put(parts.prefix);
  out.put("feMergeNode/>");
  w.open("feMergeNode");
  out.put(" in=");
  out.put(parts.input_quote);
  out.put(parts.input.empty() ? std::string_view("SourceGraphic") : parts.input);
  out.put(parts.input_quote);
  out.put("/>");
  w.close("feMerge");
}

std::expected<std::vector<ShadowValue>, std::string_view> shadow_cascade(std::span<const ShadowRule> rules,
                                                                          const ShadowElement& shadow) {
  if (shadow.path.empty()) return std::vector<ShadowValue>{};
  const std::span<const CssElement> ancestors = shadow.path.first(shadow.path.size() - 1);
  // The places of the primitives the shadow is drawn as: the flood with the shadow's id and class.
  auto primitive_path = [&](std::string_view type) {
    std::vector<CssElement> path(ancestors.begin(), ancestors.end());
    path.push_back(type == "feFlood" ? CssElement{type, shadow.path.back().id, shadow.path.back().classes}
                                     : CssElement{type, {}, {}});
    return path;
  };
  std::vector<std::string_view> relevant;
  struct Matched {
    const ShadowRule* rule;
    std::array<int, 3> specificity;
  };
  std::vector<Matched> on_shadow;
  for (const ShadowRule& rule : rules) {
    bool flood = false, primitive = false;
    for (const CssSheetDeclaration& d : rule.declarations) {
      flood = flood || is_flood_property(d.declaration.name);
      primitive = primitive || d.declaration.name == kPrimitiveProperty;
    }
    if (!flood && !primitive) continue;
    std::string_view unread;
    const CssSelectorMatch match = list_match(rule.selectors, shadow.path, unread);
    if (match.match == CssMatch::Unknown) return std::unexpected(unread);
    bool reaches = match.match == CssMatch::Yes;
    if (reaches) on_shadow.push_back({&rule, match.specificity});
    for (std::string_view type : kDrawnAs) {
      if (type != "feFlood" && !primitive) continue;
      const CssSelectorMatch drawn = list_match(rule.selectors, primitive_path(type), unread);
      if (drawn.match == CssMatch::Unknown) return std::unexpected(unread);
      reaches = reaches || drawn.match == CssMatch::Yes;
    }
    if (!reaches) continue;
    for (const CssSheetDeclaration& d : rule.declarations) {
      const std::string_view name = d.declaration.name;
      if ((is_flood_property(name) || name == kPrimitiveProperty) &&
          std::find(relevant.begin(), relevant.end(), name) == relevant.end()) {
        relevant.push_back(name);
      }
    }
  }
  std::vector<ShadowValue> values;
  for (std::string_view property : relevant) {
    ShadowValue value{property, ShadowValueSource::None, {}};
    // The rank of a candidate as CSS orders them: importance, then the style attribute over sheet
    // rules, then specificity, then order.
    struct Rank {
      bool important = false;
      bool inline_style = false;
      std::array<int, 3> specificity{};
      std::size_t order = 0;
      auto key() const { return std::tuple(important, inline_style, specificity, order); }
    };
    std::optional<Rank> best;
    auto consider = [&](Rank rank, ShadowValueSource source, std::string_view text) {
      if (!best || best->key() <= rank.key()) {
        best = rank;
        value.source = source;
        value.value = text;
      }
    };
    for (const Matched& matched : on_shadow) {
      for (std::size_t i = 0; i < matched.rule->declarations.size(); ++i) {
        const CssDeclaration& d = matched.rule->declarations[i].declaration;
        if (d.name != property) continue;
        consider(Rank{d.important, false, matched.specificity, matched.rule->first_order + i}, ShadowValueSource::Sheet,
                 d.value);
      }
    }
    for (std::size_t i = 0; i < shadow.style.size(); ++i) {
      const CssDeclaration& d = shadow.style[i];
      if (d.name != property) continue;
      consider(Rank{d.important, true, {}, i}, ShadowValueSource::Style, d.value);
    }
    if (!best) {
      for (const WrittenAttribute& attribute : shadow.attributes) {
        if (attribute.name == property) {
          value.source = ShadowValueSource::Attribute;
          value.value = attribute.value;
        }
      }
    }
    values.push_back(value);
  }
  return values;
}

}  // namespace palisor::exports
