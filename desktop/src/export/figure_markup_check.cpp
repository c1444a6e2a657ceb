/*
 * Judges a figure's size attributes and its references to style sheets, working on text alone and
 * keeping no state. A root width or height is read as a number followed by a known unit. The data
 * of an xml-stylesheet instruction is searched for its pseudo-attributes, and a style sheet's text
 * for its imports; either way a URL that is not a data: URL makes the result an OutsideStyleSheet
 * value. outside_style_sheet_refusal turns that value into the message for the user, or into none
 * when the figure may be drawn.
 */
#include "export/figure_markup_check.hpp"

#include "export/figure_css_reading.hpp"
#include "export/figure_url_reading.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace palisor::exports {
namespace {

std::string lowered_markup(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

// Absent, "auto" and the font-relative units em and ex are sizes librsvg reads itself.
bool size_attribute_unreadable(std::string_view attribute) {
  const std::string value = lowered_markup(css_trimmed(attribute));
  if (value.empty() || value == "auto") return false;
  // std::from_chars takes no leading plus sign, so it is stepped over here; a minus is parsed and
  // then refused as negative.
  std::size_t start = value.front() == '+' ? 1 : 0;
  double number = 0;
  const auto [end, error] = std::from_chars(value.data() + start, value.data() + value.size(), number);
  // from_chars also accepts "inf" and "nan", which the finite check refuses, and it reports an
  // overflow such as "1e999" as an error.
  if (error != std::errc() || !std::isfinite(number) || number < 0) return true;
  // In "2em" the 'e' has no exponent digits after it, so the number ends at 2 and the unit is
  // "em".
  const std::string_view unit = css_trimmed(std::string_view(end, value.data() + value.size()));
  constexpr std::string_view kUnits[] = {"", "px", "pt", "pc", "in", "cm", "mm", "%", "em", "ex"};
  return std::find(std::begin(kUnits), std::end(kUnits), unit) == std::end(kUnits);
}

namespace {

// A pseudo-attribute of an xml-stylesheet instruction's data, or none.
std::optional<std::string_view> pseudo_attribute(std::string_view data, std::string_view name) {
  for (std::size_t at = data.find(name); at != std::string_view::npos; at = data.find(name, at + name.size())) {
    // The name must start the data or follow a space, so that "type" is not found within a longer
    // name such as "mytype".
    if (at > 0 && !is_css_space(data[at - 1])) continue;
    std::size_t next = at + name.size();
    while (next < data.size() && is_css_space(data[next])) ++next;
    if (next >= data.size() || data[next] != '=') continue;
    ++next;
    while (next < data.size() && is_css_space(data[next])) ++next;
    if (next >= data.size() || (data[next] != '"' && data[next] != '\'')) continue;
    const std::size_t close = data.find(data[next], next + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return data.substr(next + 1, close - next - 1);
  }
  return std::nullopt;
}

}  // namespace

OutsideStyleSheet linked_style_sheet(std::string_view instruction_data) {
  const auto href = pseudo_attribute(instruction_data, "href");
  // Type and alternate are not looked at, so an outside href counts even where
  // loaded_style_sheet_href gives none.
  return href && !is_data_url(*href) ? OutsideStyleSheet::Linked : OutsideStyleSheet::None;
}

std::optional<std::string_view> loaded_style_sheet_href(std::string_view instruction_data) {
  const auto alternate = pseudo_attribute(instruction_data, "alternate");
  // A missing type compares unequal to "text/css" and so gives none, while a missing alternate is
  // accepted.
  if (pseudo_attribute(instruction_data, "type") != "text/css" || (alternate && *alternate != "no")) {
    return std::nullopt;
  }
  return pseudo_attribute(instruction_data, "href");
}

OutsideStyleSheet imported_style_sheet(std::string_view css) {
  for (const std::string& url : imported_style_sheets(css)) {
    if (!is_data_url(url)) return OutsideStyleSheet::Imported;
  }
  return OutsideStyleSheet::None;
}

std::optional<std::string> outside_style_sheet_refusal(OutsideStyleSheet outside) {
  switch (outside) {
    case OutsideStyleSheet::None:
      return std::nullopt;
    case OutsideStyleSheet::Linked:
      return "the figure's SVG links a style sheet from outside the figure (an xml-stylesheet instruction), which "
             "figure export does not load: a figure is drawn from its own text alone; nothing was written";
    case OutsideStyleSheet::Imported:
      return "the figure's SVG imports a style sheet from outside the figure (@import), which figure export does not "
             "load: a figure is drawn from its own text alone; nothing was written";
  }
  return std::nullopt;
}

}  // namespace palisor::exports
