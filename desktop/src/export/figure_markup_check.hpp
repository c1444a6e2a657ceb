// What a figure's markup is checked for before it is drawn, gathered while the rewrite reads it
// (export/figure_rewrite): whether the root's width or height can be read as a size, and whether the
// figure names a style sheet from outside its own text. librsvg
// draws the figure without a base file, so it loads nothing but data: URLs (images, included and
// embedded documents, style sheets of the figure's own text); a style sheet that an "@import" or
// an xml-stylesheet instruction names elsewhere would be left out without a word, so such a figure
// is refused instead. The rest of what a drawing costs is bounded by its drawing child
// (export/figure_child). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palisor::exports {

// A style sheet from outside the figure.
enum class OutsideStyleSheet {
  None,
  Linked,    // an xml-stylesheet processing instruction whose href is not a data: URL
  Imported,  // an "@import" in a style element whose URL is not a data: URL
};

struct FigureMarkup {
  bool size_unreadable = false;  // the root's width or height is negative or not a length
  OutsideStyleSheet outside = OutsideStyleSheet::None;  // the first one found

  bool operator==(const FigureMarkup&) const = default;
};

// Whether a root width or height attribute (its value as the parser gives it) is negative or cannot
// be read as a length: librsvg drops such a value and reads the side as absent.
bool size_attribute_unreadable(std::string_view attribute);

// What an xml-stylesheet instruction's data names from outside the figure: Linked or None.
OutsideStyleSheet linked_style_sheet(std::string_view instruction_data);

// The href of an xml-stylesheet instruction that librsvg takes a style sheet from (its type
// "text/css", no alternate but "no"), or none.
std::optional<std::string_view> loaded_style_sheet_href(std::string_view instruction_data);

// What a style sheet's text imports from outside the figure: Imported or None.
OutsideStyleSheet imported_style_sheet(std::string_view css);

// The refusal of a figure that names a style sheet from outside it; none for None.
std::optional<std::string> outside_style_sheet_refusal(OutsideStyleSheet outside);

}  // namespace palisor::exports
