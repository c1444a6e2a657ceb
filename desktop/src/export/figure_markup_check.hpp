// What a figure's markup is checked for before it is drawn, read with libxml2's streaming reader
// (no network, no DTD loaded, no entity substituted): whether the root's width or height can be
// read as a size, and whether the figure names a style sheet from outside its own text. librsvg
// draws the figure without a base file, so it loads nothing but data: URLs (images, included and
// embedded documents, style sheets of the figure's own text); a style sheet that an "@import" or
// an xml-stylesheet instruction names elsewhere would be left out without a word, so such a figure
// is refused instead. The rest of what a drawing costs is bounded by its drawing child
// (export/figure_child). Pure functions, safe from any thread; linear in the markup's length.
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

// The markup's answers, in one pass. Markup the reader cannot read further is read up to that
// point: librsvg, reading with the same library, fails its parse there too.
FigureMarkup read_figure_markup(std::string_view svg);

// The refusal of a figure that names a style sheet from outside it; none for None.
std::optional<std::string> outside_style_sheet_refusal(OutsideStyleSheet outside);

}  // namespace palisor::exports
