#include "export/figure_shadow_rewrite.hpp"

#include <algorithm>
#include <array>
#include <optional>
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

  void copied(std::string_view name) {
    if (const WrittenAttribute* attribute = shadow_attribute(parts_.attributes, name)) put(*attribute);
  }

  // What every primitive keeps of the shadow: its presentation attributes and its style, with the
  // values the cascade may give the shadow written after that style (of the flood's properties on
  // the flood only), each "!important", so that no sheet rule for a primitive's type reaches it: an
  // important declaration of the style attribute comes before every rule of a sheet.
  void kept(bool flood) {
    for (const WrittenAttribute& attribute : parts_.attributes) {
      if (shadow_attribute_copied(attribute.name)) put(attribute);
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
    const auto declaration = [&](std::string_view property) {
      if (any) out_.put("; ");
      any = true;
      out_.put(property);
      out_.put(": ");
    };
    for (const ShadowValue& value : parts_.values) {
      if (!flood && is_flood_property(value.property)) continue;
      // Unset first: flood-color and flood-opacity take their initial values, the inherited ones the filter's.
      declaration(value.property);
      out_.put(value.property == "flood-color" ? "black" : value.property == "flood-opacity" ? "1" : "inherit");
      out_.put(" !important");
      for (const ShadowCandidate& candidate : value.candidates) {
        // A value that cannot stand before the next declaration is none these properties take.
        const auto closers = css_value_closers(candidate.value);
        if (!closers) continue;
        declaration(value.property);
        parts_.writer->declaration_value(out_, candidate.value);
        out_.put(*closers);
        out_.put(" !important");
      }
    }
    out_.put(quote);
  }

 private:
  MarkupOutput& out_;
  const DropShadowParts& parts_;
};

bool subject_type_may_be(std::string_view selector, std::span<const std::string_view> types) {
  const std::string type = css_subject_type(selector);
  return type.empty() || std::find(types.begin(), types.end(), type) != types.end();
}

// The best match of a selector list against an element: Yes with the highest specificity of its
// matching selectors, No (also where one of them is no selector, which drops the rule), or Unknown
// when one cannot be read (which `unread` is set to).
CssSelectorMatch list_match(std::string_view selectors, std::span<const CssElement> path, std::string_view& unread) {
  CssSelectorMatch best{CssMatch::No, {}};
  static constexpr std::array<std::string_view, 8> kTypes = {"feDropShadow", "feColorMatrix", "feGaussianBlur",
                                                             "feOffset",     "feFlood",       "feComposite",
                                                             "feMerge",      "feMergeNode"};
  std::optional<std::string_view> unknown;
  for (std::string_view selector : css_selector_list(selectors)) {
    const CssSelectorMatch match = css_selector_match(selector, path);
    if (match.match == CssMatch::Invalid) return CssSelectorMatch{CssMatch::No, {}};
    if (!subject_type_may_be(selector, kTypes)) continue;
    if (match.match == CssMatch::Unknown && !unknown) unknown = css_trimmed(selector);
    if (match.match == CssMatch::Yes && (best.match == CssMatch::No || match.specificity > best.specificity)) {
      best = match;
    }
  }
  if (unknown) {
    unread = *unknown;
    return CssSelectorMatch{CssMatch::Unknown, {}};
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
  const ShadowGeometry defaults;
  const ShadowGeometry& geometry = parts.geometry ? *parts.geometry : defaults;
  w.open("feGaussianBlur");
  if (alpha) out.put_attribute("in", "SourceAlpha");
  out.put_attribute("stdDeviation", geometry.std_deviation);
  w.kept(false);
  out.put("/>");
  w.open("feOffset");
  out.put_attribute("dx", geometry.dx);
  out.put_attribute("dy", geometry.dy);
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
  for (std::size_t side = 0; side < kShadowRegion.size(); ++side) {
    if (geometry.region[side]) out.put_attribute(kShadowRegion[side], *geometry.region[side]);
  }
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
    // The rank of a candidate as CSS orders them: importance, then presentation attributes below
    // sheet rules below the style attribute, then specificity, then order.
    struct Ranked {
      std::tuple<bool, int, std::array<int, 3>, std::size_t> rank;
      ShadowCandidate candidate;
    };
    std::vector<Ranked> ranked;
    for (const Matched& matched : on_shadow) {
      for (std::size_t i = 0; i < matched.rule->declarations.size(); ++i) {
        const CssDeclaration& d = matched.rule->declarations[i].declaration;
        if (d.name != property) continue;
        ranked.push_back({{d.important, 1, matched.specificity, matched.rule->first_order + i},
                          {ShadowValueSource::Sheet, d.value}});
      }
    }
    for (std::size_t i = 0; i < shadow.style.size(); ++i) {
      const CssDeclaration& d = shadow.style[i];
      if (d.name == property) ranked.push_back({{d.important, 2, {}, i}, {ShadowValueSource::Style, d.value}});
    }
    for (const WrittenAttribute& attribute : shadow.attributes) {
      if (attribute.name != property) continue;
      ranked.push_back({{false, 0, {}, 0}, {ShadowValueSource::Attribute, attribute.value}});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
    // A value that uses var() is kept at parse time, so nothing below it can take its place.
    std::size_t from = 0;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (mentions_css_var(ranked[i].candidate.value)) from = i;
    }
    ShadowValue value{property, {}};
    for (std::size_t i = from; i < ranked.size(); ++i) value.candidates.push_back(ranked[i].candidate);
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace palisor::exports
