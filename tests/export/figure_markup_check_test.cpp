// What a figure's markup is checked for before it is drawn: a root size that is no size, and a
// style sheet from outside the figure, read as librsvg reads CSS and references; words, comments,
// strings and the figure's own data: style sheets never count.
#include "export/figure_css_reading.hpp"
#include "export/figure_markup_check.hpp"
#include "export/figure_rewrite.hpp"
#include "export/figure_url_reading.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::exports {
namespace {

// Builds small SVG figures and checks what reading them for drawing reports about their markup.
// The first test wraps each fragment with this helper and compares the whole result; the second
// calls the reference and import readers directly on bare strings, with no figure around them. The
// pieces are joined unescaped, so root attributes must bring their own leading space, and a prolog
// lands before the root element, where the stylesheet instructions of the table stand.
std::string markup_check_figure(const std::string& root_attributes, const std::string& body, const std::string& prolog = "") {
  return prolog + "<svg xmlns=\"http://www.w3.org/2000/svg\"" + root_attributes + ">" + body + "</svg>";
}

TEST(FigureMarkupCheckTest, RootSizesAndOutsideStyleSheetsAreFoundAndNothingElse) {
  using Outside = OutsideStyleSheet;
  // The markup is filled by position: first whether the root's size is no size, then which kind of
  // outside style sheet was found.
  struct Case {
    std::string svg;
    FigureMarkup markup;
  };
  // Only the root's size counts: the first row passes with a rect of width "-5", while the same
  // value on the root sets the flag. Blanks around a size, a plus sign, an exponent and capital
  // units are accepted.
  const std::vector<Case> cases = {
      {markup_check_figure(" width=\"842pt\" height=\"595pt\"", "<rect width=\"-5\" height=\"x\"/>"), {false, Outside::None}},
      {markup_check_figure("", ""), {false, Outside::None}},
      {markup_check_figure(" width=\"auto\" height=\" 2em \"", ""), {false, Outside::None}},
      {markup_check_figure(" width=\"+50%\" height=\"1e2MM\"", ""), {false, Outside::None}},
      {markup_check_figure(" width=\"-5\" height=\"100\"", ""), {true, Outside::None}},
      {markup_check_figure(" width=\"100\" height=\"ten\"", ""), {true, Outside::None}},
      {markup_check_figure(" width=\"100vw\" height=\"100\"", ""), {true, Outside::None}},
      // Style sheets from outside the figure, in every spelling cssparser reads.
      {markup_check_figure("", "<style>@import url(https://example.org/a.css);</style>"), {false, Outside::Imported}},
      {markup_check_figure("", "<style>@import \"theme.css\" screen;</style>"), {false, Outside::Imported}},
      {markup_check_figure("", "<style><![CDATA[@IMPORT url( 'a.css' );]]></style>"), {false, Outside::Imported}},
      {markup_check_figure("", "<style>@\\69mport url(a.css);</style>"), {false, Outside::Imported}},
      {markup_check_figure("", "<g><style>rect { fill: red }</style><style>@import url(file:///etc/a.css);</style></g>"),
       {false, Outside::Imported}},
      {markup_check_figure("", "", "<?xml-stylesheet type=\"text/css\" href='chart.css'?>"), {false, Outside::Linked}},
      // The figure's own style sheets, and words.
      {markup_check_figure("", "<style>@import url(data:text/css,rect%7Bfill:red%7D);</style>"), {false, Outside::None}},
      {markup_check_figure("", "<style>@import \" DATA:text/css,rect{}\";</style>"), {false, Outside::None}},
      {markup_check_figure("", "", "<?xml-stylesheet href=\"data:text/css,rect{}\"?>"), {false, Outside::None}},
      {markup_check_figure("", "", "<?xml-stylesheet type=\"text/css\"?><?other href=\"a.css\"?>"), {false, Outside::None}},
      {markup_check_figure("", "<style>/* @import url(a.css); */ .note::after { content: \"@import 'b.css'\" }</style>"),
       {false, Outside::None}},
      {markup_check_figure("", "<style>rect { background: url(@import.png) } @media print { @import url(a.css); }</style>"),
       {false, Outside::None}},
      {markup_check_figure("", "<style>@font-face { font-family: F; src: url(data:font/woff2;base64,AAAA) }</style>"),
       {false, Outside::None}},
      {markup_check_figure("", "<text>@import url(a.css);</text><rect style=\"@import url(a.css)\"/>"), {false, Outside::None}},
      {markup_check_figure("", "<style>@importance url(a.css);</style>"), {false, Outside::None}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the markup itself identifies a failing one.
    SCOPED_TRACE(c.svg);
    EXPECT_EQ(read_figure_for_drawing(c.svg).markup, c.markup);
  }
}

TEST(FigureMarkupCheckTest, DataUrlsAndImportsReadAsLibrsvgReadsThem) {
  // Leading control characters and spaces are skipped, and tabs and line breaks inside the scheme
  // are dropped, so the third string reads as "data:text/css,". The space after \x1f also ends
  // that C++ escape, which would otherwise swallow the "da".
  for (const char* reference : {"data:,x", " DATA:image/png;base64,AA", "\x01\x1f da\tt\na\r:text/css,", "Data:"}) {
    EXPECT_TRUE(is_data_url(reference)) << reference;
  }
  // A space inside the scheme is not dropped, and the colon is required.
  for (const char* reference : {"dat:", "data", "x-data:", "file:///data:", "d ata:", ""}) {
    EXPECT_FALSE(is_data_url(reference)) << reference;
  }
  // In 'b\2e css' the space ends the escape for a full stop and vanishes, giving b.css. The import
  // after rect{} is still listed.
  EXPECT_EQ(imported_style_sheets("@import url(a.css); @import 'b\\2e css'; rect{} @import url( \"c.css\" ) print;"),
            (std::vector<std::string>{"a.css", "b.css", "c.css"}));
  // An import without a string or url() yields no entry, even when the text ends right after the
  // keyword.
  EXPECT_EQ(imported_style_sheets("@import; @import screen; @import"), std::vector<std::string>{});
}

}  // namespace
}  // namespace palisor::exports
