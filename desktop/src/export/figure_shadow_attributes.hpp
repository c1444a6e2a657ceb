// A drop shadow's own attributes as Filter Effects reads them, and what the rewrite of the shadow
// (export/figure_shadow_rewrite) writes of each onto the primitives it is drawn as, so that librsvg
// 2.54, which puts a primitive whose attribute it cannot read in error and leaves it out, draws
// what a browser draws: an invalid value is read as not given, and what librsvg would read
// otherwise is refused naming the shadow's attribute, never a primitive the rewrite wrote. One
// table (kShadowAttributes) holds every attribute read otherwise than copied. Pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor::exports {

// How the rewrite reads one of the shadow's attributes.
enum class ShadowAttributeReading {
  Offset,     // dx, dy on the feOffset: a <number>; invalid: 2
  Deviation,  // stdDeviation on the feGaussianBlur: one or two <number>s; invalid: 2; a negative one: 0
  Region,     // x, y, width, height on the feMerge: a <length-percentage>; invalid: left out
  Input,      // in: read by read_shadow_input
  Result,     // result on the feMerge: read by librsvg_result_name
  Flood,      // id, class on the feFlood, as written
  Style,      // style on every primitive, with the cascade's values after it
  Written,    // in2, type, values, operator: the rewrite's own on its primitives, never the shadow's
  Left,       // xml:space, xml:lang, the conditional attributes: nothing on a primitive, in error there when invalid
};

struct ShadowAttribute {
  std::string_view name;  // as written, with its prefix
  ShadowAttributeReading reading;
};

// Every attribute of the shadow the rewrite reads otherwise than by copying it onto each primitive
// as written (a presentation attribute, whose invalid value librsvg drops as CSS does, or any
// other, which a primitive does not read).
inline constexpr std::array<ShadowAttribute, 21> kShadowAttributes = {{
    {"dx", ShadowAttributeReading::Offset},
    {"dy", ShadowAttributeReading::Offset},
    {"stdDeviation", ShadowAttributeReading::Deviation},
    {"x", ShadowAttributeReading::Region},
    {"y", ShadowAttributeReading::Region},
    {"width", ShadowAttributeReading::Region},
    {"height", ShadowAttributeReading::Region},
    {"in", ShadowAttributeReading::Input},
    {"result", ShadowAttributeReading::Result},
    {"id", ShadowAttributeReading::Flood},
    {"class", ShadowAttributeReading::Flood},
    {"style", ShadowAttributeReading::Style},
    {"in2", ShadowAttributeReading::Written},
    {"type", ShadowAttributeReading::Written},
    {"values", ShadowAttributeReading::Written},
    {"operator", ShadowAttributeReading::Written},
    {"xml:space", ShadowAttributeReading::Left},
    {"xml:lang", ShadowAttributeReading::Left},
    {"requiredExtensions", ShadowAttributeReading::Left},
    {"requiredFeatures", ShadowAttributeReading::Left},
    {"systemLanguage", ShadowAttributeReading::Left},
}};

// Whether the attribute (its name as written) is copied as written onto every primitive.
bool shadow_attribute_copied(std::string_view name);

// An attribute of the shadow as the parser gave it (without a namespace, entities decoded).
struct ShadowAttributeValue {
  std::string_view name;
  std::string_view value;
};

// What the shadow's numbers and subregion give its primitives, each ready to be written.
struct ShadowGeometry {
  std::string dx = "2";
  std::string dy = "2";
  std::string std_deviation = "2";
  std::array<std::optional<std::string>, 4> region;  // x, y, width, height; none: not given
};
inline constexpr std::array<std::string_view, 4> kShadowRegion = {"x", "y", "width", "height"};

// The shadow's offset, deviation and subregion read from its attributes; or the name of the one
// whose value librsvg would read otherwise than Filter Effects (a number past single precision, a
// unit or function librsvg does not know).
std::expected<ShadowGeometry, std::string_view> read_shadow_geometry(std::span<const ShadowAttributeValue> attributes);

// A primitive's `result` as librsvg reads it, where a later primitive can read the result by it:
// the first token, an identifier other than a CSS-wide keyword (none for empty, a number,
// "inherit", which put the primitive in error) and than a standard input's name in any case
// (which an `in` reads as that input).
std::optional<std::string> librsvg_result_name(std::string_view result);

// Where the shadow takes its input from, as Filter Effects reads `in`.
enum class ShadowInput {
  Standard,  // SourceGraphic, SourceAlpha, BackgroundImage, BackgroundAlpha, FillPaint, StrokePaint, in this case
  Named,     // the result of an earlier primitive of the filter, by `in` as written
  Previous,  // not given, empty or naming no earlier result: the previous primitive's result, or SourceGraphic
};

// The shadow's input (`in` as the parser gave it, none when not given); `earlier` answers whether an
// earlier primitive of the filter gives a result of that name. An error ("in") where the name is an
// earlier result's that librsvg reads as another (a standard input in another case, no name).
std::expected<ShadowInput, std::string_view> read_shadow_input(std::optional<std::string_view> in,
                                                               const std::function<bool(std::string_view)>& earlier);

}  // namespace palisor::exports
