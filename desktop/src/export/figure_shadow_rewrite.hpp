// `feDropShadow`, which librsvg 2.54 does not know (a filter holding one draws nothing), written as
// the primitives Filter Effects defines it as: a blur of its input's alpha, an offset, a flood of
// its colour and opacity, a composite `in` and a merge with its input. The shadow's own attributes
// reach them as export/figure_shadow_attributes reads them (an invalid offset as not given, 2):
// only the merge, the shadow's result, keeps its primitive subregion (x, y, width, height) and its
// `result`; the flood, which carries flood-color and flood-opacity, keeps its id and class; every
// primitive keeps its style and presentation attributes. What a style sheet gives the shadow of the
// properties the primitives draw with (flood-color, flood-opacity, color,
// color-interpolation-filters) is read here, so that it is written onto them as important
// declarations, which no rule of a sheet overrides (a rule for feFlood, say, is not one for the
// shadow): every declaration that may give it, the lowest first, so that librsvg, which drops one
// it cannot read, keeps the one CSS keeps. Pure functions, safe from any thread.
#pragma once

#include "export/figure_css_reading.hpp"
#include "export/figure_css_selectors.hpp"
#include "export/figure_markup_output.hpp"
#include "export/figure_shadow_attributes.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// Whether an element of this local name is a filter primitive librsvg draws.
bool is_filter_primitive(std::string_view local);

// An attribute as the rewrite writes it: its name as written, its value ready for the markup.
struct WrittenAttribute {
  std::string_view name;
  std::string_view value;
  char quote = '"';
};

// Where a declaration that may give a drop shadow a property's value comes from.
enum class ShadowValueSource { Sheet, Style, Attribute };

struct ShadowCandidate {
  ShadowValueSource source = ShadowValueSource::Sheet;
  std::string_view value;  // the declaration's or the attribute's value, decoded
};

// A property the shadow's primitives draw with that a sheet rule may reach them with, and what may
// give the shadow its value, in the cascade's order (the lowest first; none of those below the
// highest that uses var(), which CSS keeps whatever it reads as). Written after its initial value
// (inherit for an inherited property), each "!important": librsvg keeps the last it can read.
struct ShadowValue {
  std::string_view property;
  std::vector<ShadowCandidate> candidates;
};

// How the shadow's values reach the markup: an attribute as it was written, a declaration's value
// (decoded text) escaped for an attribute; each with its var() written out.
class ShadowValueWriter {
 public:
  virtual ~ShadowValueWriter() = default;
  virtual void attribute_value(MarkupOutput& out, const WrittenAttribute& attribute) = 0;
  virtual void declaration_value(MarkupOutput& out, std::string_view value) = 0;
};

// One drop shadow as it is written out.
struct DropShadowParts {
  std::string_view prefix;                      // the namespace prefix with its ':', or empty
  std::span<const WrittenAttribute> attributes;  // the shadow's own, in order
  std::string_view input;                       // its input's name; empty for SourceGraphic
  char input_quote = '"';
  std::string_view offset_name;                 // the name given to the offset shadow
  std::optional<std::string_view> result;       // the merge's result, when it has one
  const ShadowGeometry* geometry = nullptr;     // its offset, deviation and subregion, as read
  // The values the cascade gives the shadow of the properties its primitives draw with, where a
  // style sheet rule may reach the shadow or them: written into the style of the flood (flood-color,
  // flood-opacity, color) and of every primitive (color-interpolation-filters), "!important".
  std::span<const ShadowValue> values;
  ShadowValueWriter* writer = nullptr;
};

// Writes the primitives the drop shadow stands for.
void put_drop_shadow(MarkupOutput& out, const DropShadowParts& parts);

// The properties of a drop shadow that its primitives draw with, which a style sheet may set.
inline constexpr std::string_view kFloodProperties[] = {"flood-color", "flood-opacity", "color"};
inline constexpr std::string_view kPrimitiveProperty = "color-interpolation-filters";

// A style sheet rule as the shadow cascade reads it: its selector list, its declarations, and the
// order of its first declaration among all the sheets' declarations.
struct ShadowRule {
  std::string_view selectors;
  std::span<const CssSheetDeclaration> declarations;
  std::size_t first_order = 0;
};

// What the shadow is, for the cascade: its place (its ancestors first, the shadow last with type
// "feDropShadow"), its style attribute's declarations and its presentation attributes.
struct ShadowElement {
  std::span<const CssElement> path;
  std::span<const CssDeclaration> style;
  std::span<const WrittenAttribute> attributes;
};

// For each property the primitives draw with that a rule matching the shadow or one of its
// primitives sets, what may give the shadow its value, in the cascade's order (importance, then the
// style attribute over sheet rules, then specificity and order; presentation attributes below
// all). Empty when no such rule matches; a rule with a selector that is none (".5", "#1") matches
// nothing; the selector, as written, of a rule that sets one and may match but cannot be read for
// sure.
std::expected<std::vector<ShadowValue>, std::string_view> shadow_cascade(std::span<const ShadowRule> rules,
                                                                          const ShadowElement& shadow);

}  // namespace palisor::exports
