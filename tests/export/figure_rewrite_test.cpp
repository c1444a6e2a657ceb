// The figure's markup as it is handed to drawing: drop shadows written as the primitives they are
// defined as, opacity folded into a single shape's paint, and what librsvg leaves out refused.
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace palisor::exports {
namespace {

std::expected<std::string, FigureRewriteRefusal> rewrite_figure_for_drawing(const std::string& svg) {
  return read_figure_for_drawing(svg).drawn;
}

std::string rewritten(const std::string& svg) {
  auto out = rewrite_figure_for_drawing(svg);
  EXPECT_TRUE(out.has_value()) << out.error().text;
  return out.value_or(std::string());
}

std::string rewrite_figure_markup(const std::string& body, const std::string& head = {}) {
  return head + "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">" + body + "</svg>";
}

using testing::figure_difference;
using Pixels = testing::FigurePixels;
using Difference = testing::FigureDifference;

// The pixels of a PNG export of the 120 x 90 pt figure.
Pixels drawn(const std::string& svg, std::uint32_t dpi = 144) {
  const auto png = render_figure(svg, "png", 120, 90, dpi);
  EXPECT_TRUE(png.has_value()) << png.error();
  return png ? testing::figure_pixels(*png) : Pixels{};
}

std::size_t dark_pixels(const Pixels& p) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) n += p.rgba[i] < 200 || p.rgba[i + 2] < 200 ? 1 : 0;
  return n;
}

// The primitives a drop shadow is defined as, written by hand as SVG 1.1 draws them.
constexpr const char* kShadowBlue =
    "<filter id=\"f\" x=\"-100%\" y=\"-100%\" width=\"300%\" height=\"300%\">{}</filter>"
    "<path d=\"M30 30h50v30h-50z\" fill=\"#36c\" filter=\"url(#f)\"/>";

std::string with_filter(const std::string& primitives) {
  std::string text = kShadowBlue;
  return rewrite_figure_markup(text.replace(text.find("{}"), 2, primitives));
}

TEST(FigureRewriteTest, ADropShadowIsDrawnAsTheSvg11PrimitivesItIsDefinedAs) {
  struct Case {
    const char* shadow;
    const char* by_hand;
  };
  const Case cases[] = {
      // The smallest form: defaults of offset 2 2 and a black shadow.
      {"<feDropShadow stdDeviation=\"5\" dx=\"0\" dy=\"0\"/>",
       "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"5\"/><feOffset dx=\"0\" dy=\"0\" result=\"o\"/>"
       "<feFlood flood-color=\"black\"/><feComposite in2=\"o\" operator=\"in\"/>"
       "<feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>"},
      {"<feDropShadow/>",
       "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"2\"/><feOffset dx=\"2\" dy=\"2\" result=\"o\"/>"
       "<feFlood/><feComposite in2=\"o\" operator=\"in\"/>"
       "<feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>"},
      // echarts' shadowBlur: colour and opacity as attributes, two deviations.
      {"<feDropShadow dx=\"4\" dy=\"6\" stdDeviation=\"3 1\" flood-color=\"#f00\" flood-opacity=\"0.5\"/>",
       "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"3 1\"/><feOffset dx=\"4\" dy=\"6\" result=\"o\"/>"
       "<feFlood flood-color=\"#f00\" flood-opacity=\"0.5\"/><feComposite in2=\"o\" operator=\"in\"/>"
       "<feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>"},
      // The colour as a style property, in rgba().
      {"<feDropShadow dx=\"3\" dy=\"3\" stdDeviation=\"2\" style=\"flood-color: rgba(0,128,0,0.6)\"/>",
       "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"2\"/><feOffset dx=\"3\" dy=\"3\" result=\"o\"/>"
       "<feFlood style=\"flood-color: rgba(0,128,0,0.6)\"/><feComposite in2=\"o\" operator=\"in\"/>"
       "<feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>"},
      // After another primitive, with no `in`: the shadow is that primitive's result's, and it
      // is merged over that result.
      {"<feColorMatrix type=\"saturate\" values=\"0\"/><feDropShadow dx=\"5\" dy=\"5\" stdDeviation=\"1\"/>",
       "<feColorMatrix type=\"saturate\" values=\"0\" result=\"g\"/>"
       "<feColorMatrix in=\"g\" type=\"matrix\" values=\"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0\"/>"
       "<feGaussianBlur stdDeviation=\"1\"/><feOffset dx=\"5\" dy=\"5\" result=\"o\"/>"
       "<feFlood/><feComposite in2=\"o\" operator=\"in\"/>"
       "<feMerge><feMergeNode/><feMergeNode in=\"g\"/></feMerge>"},
      // A named input and result, and a primitive after it that takes the result by name and one
      // that takes it implicitly.
      {"<feOffset dx=\"10\" result=\"moved\"/><feDropShadow in=\"moved\" result=\"shadowed\" stdDeviation=\"2\"/>"
       "<feOffset dy=\"-8\"/>",
       "<feOffset dx=\"10\" result=\"moved\"/>"
       "<feColorMatrix in=\"moved\" type=\"matrix\" values=\"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0\"/>"
       "<feGaussianBlur stdDeviation=\"2\"/><feOffset dx=\"2\" dy=\"2\" result=\"o\"/>"
       "<feFlood/><feComposite in2=\"o\" operator=\"in\"/>"
       "<feMerge result=\"shadowed\"><feMergeNode/><feMergeNode in=\"moved\"/></feMerge><feOffset dy=\"-8\"/>"},
      // A primitive subregion: the shadow is cut to it.
      {"<feDropShadow x=\"20\" y=\"20\" width=\"50\" height=\"30\" dx=\"8\" dy=\"8\" stdDeviation=\"2\" "
       "flood-color=\"#000\"/>",
       "<feGaussianBlur x=\"20\" y=\"20\" width=\"50\" height=\"30\" in=\"SourceAlpha\" stdDeviation=\"2\"/>"
       "<feOffset x=\"20\" y=\"20\" width=\"50\" height=\"30\" dx=\"8\" dy=\"8\" result=\"o\"/>"
       "<feFlood x=\"20\" y=\"20\" width=\"50\" height=\"30\" flood-color=\"#000\"/>"
       "<feComposite x=\"20\" y=\"20\" width=\"50\" height=\"30\" in2=\"o\" operator=\"in\"/>"
       "<feMerge x=\"20\" y=\"20\" width=\"50\" height=\"30\"><feMergeNode/><feMergeNode in=\"SourceGraphic\"/>"
       "</feMerge>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shadow);
    const std::string svg = with_filter(c.shadow);
    EXPECT_EQ(rewritten(svg).find("feDropShadow"), std::string::npos);
    const Pixels ours = drawn(svg);
    const Pixels theirs = drawn(with_filter(c.by_hand));
    const Difference d = figure_difference(ours, theirs);
    EXPECT_LE(d.largest, 2);
    // The filtered shape is drawn (librsvg leaves an element whose filter holds a drop shadow out).
    EXPECT_GT(dark_pixels(ours), 1000u);
  }
}

TEST(FigureRewriteTest, ADropShadowKeepsItsUnitsAndPrefixAndNamesNothingOfTheFigures) {
  // A figure that holds the rewrite's first token already, and a prefixed SVG namespace.
  const std::string svg =
      "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">"
      "<s:desc>palisor-shadow palisor-shadow1</s:desc>"
      "<s:filter id=\"f\" primitiveUnits=\"objectBoundingBox\"><s:feDropShadow dx=\"0.1\" dy=\"0.2\" "
      "stdDeviation=\"0.05\" id=\"d\"/></s:filter><s:rect x=\"10\" y=\"10\" width=\"60\" height=\"40\" "
      "filter=\"url(#f)\"/></s:svg>";
  const std::string out = rewritten(svg);
  EXPECT_EQ(out.find("feDropShadow"), std::string::npos);
  EXPECT_NE(out.find("<s:feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"0.05\"/>"), std::string::npos) << out;
  // Only the offset shadow is named (librsvg keeps a named result to the filter's end), with a
  // token the figure does not hold.
  EXPECT_NE(out.find("<s:feOffset dx=\"0.1\" dy=\"0.2\" result=\"palisor-shadow11-1-offset\"/>"), std::string::npos)
      << out;
  EXPECT_NE(out.find("<s:feComposite in2=\"palisor-shadow11-1-offset\" operator=\"in\"/>"), std::string::npos) << out;
  EXPECT_EQ(out.find("-blur\""), std::string::npos) << out;
  EXPECT_NE(out.find("primitiveUnits=\"objectBoundingBox\""), std::string::npos);
  // The id stays on the flood alone, which carries the colour a rule by id may give it.
  EXPECT_NE(out.find("<s:feFlood id=\"d\"/>"), std::string::npos) << out;
  EXPECT_EQ(out.find("id=\"d\""), out.rfind("id=\"d\""));
  EXPECT_EQ(out.substr(0, out.find("<s:filter")), svg.substr(0, svg.find("<s:filter")));
}

TEST(FigureRewriteTest, FiguresWithNothingToRewriteAreHandedOnAsTheyAre) {
  const std::string cases[] = {
      rewrite_figure_markup("<rect width=\"10\" height=\"10\" fill=\"red\"/><g opacity=\"0.5\"><circle r=\"4\"/></g>"),
      // Not well-formed: the drawing's parse words it.
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect opacity=\"0.5\"></svg>",
      "not markup at all",
      // A drop shadow outside a filter draws nothing and stays.
      rewrite_figure_markup("<feDropShadow/>"),
  };
  for (const std::string& svg : cases) EXPECT_EQ(rewritten(svg), svg);
}

TEST(FigureRewriteTest, OpacityOnAShapeThatPaintsOnlyItsFillOrStrokeIsFoldedIntoThatPaint) {
  struct Case {
    std::string body;
    std::string expected;  // the body as rewritten; empty: left as it is
  };
  const std::vector<Case> cases = {
      // vega-lite's scatter point.
      {"<path d=\"M1,1h4v4h-4z\" fill=\"#4c78a8\" opacity=\"0.7\"/>",
       "<path d=\"M1,1h4v4h-4z\" fill=\"#4c78a8\" fill-opacity=\"0.7\"/>"},
      {"<circle r=\"3\" style=\"opacity: 0.5; fill: red\"/>",
       "<circle r=\"3\" style=\"fill: red\" fill-opacity=\"0.5\"/>"},
      {"<rect width=\"3\" height=\"2\" fill-opacity=\"0.5\" opacity=\"50%\"/>",
       "<rect width=\"3\" height=\"2\" fill-opacity=\"0.25\"/>"},
      // Stroke only: the fill is none, here inherited from the group.
      {"<g fill=\"none\" stroke-opacity=\"0.5\"><polyline points=\"0,0 5,5\" stroke=\"blue\" opacity=\"0.8\"/></g>",
       "<g fill=\"none\" stroke-opacity=\"0.5\">"
       "<polyline points=\"0,0 5,5\" stroke=\"blue\" stroke-opacity=\"0.4\"/></g>"},
      // echarts' axis line: a transparent fill paints nothing.
      {"<path d=\"M0 5H9\" fill=\"transparent\" stroke=\"#6E7079\" opacity=\"0.5\"/>",
       "<path d=\"M0 5H9\" fill=\"transparent\" stroke=\"#6E7079\" stroke-opacity=\"0.5\"/>"},
      // A line has no area, so only its stroke paints.
      {"<line x2=\"5\" stroke=\"#000\" opacity=\".25\"/>", "<line x2=\"5\" stroke=\"#000\" stroke-opacity=\"0.25\"/>"},
      // Stroke set in the group, fill none in the element's style over its attribute.
      {"<g stroke=\"red\"><ellipse rx=\"2\" ry=\"1\" fill=\"blue\" style=\"fill:none\" opacity=\"0.3\"/></g>",
       "<g stroke=\"red\"><ellipse rx=\"2\" ry=\"1\" fill=\"blue\" style=\"fill: none\" stroke-opacity=\"0.3\"/></g>"},
      // Left as they are: both paints, a group, markers (inherited too), a filter, a mask, a clip
      // path, a blend mode, a value the reading cannot be sure of.
      {"<rect width=\"3\" height=\"3\" stroke=\"red\" opacity=\"0.5\"/>", ""},
      {"<g opacity=\"0.5\"><rect width=\"3\" height=\"3\"/></g>", ""},
      {"<g marker-end=\"url(#m)\"><path d=\"M0 0L5 5\" fill=\"none\" stroke=\"red\" opacity=\"0.5\"/></g>", ""},
      {"<path d=\"M0 0L5 5\" style=\"marker: url(#m)\" opacity=\"0.5\"/>", ""},
      {"<rect width=\"3\" height=\"3\" filter=\"url(#f)\" opacity=\"0.5\"/>", ""},
      {"<rect width=\"3\" height=\"3\" mask=\"url(#m)\" opacity=\"0.5\"/>", ""},
      {"<rect width=\"3\" height=\"3\" style=\"clip-path: url(#c)\" opacity=\"0.5\"/>", ""},
      {"<rect width=\"3\" height=\"3\" style=\"mix-blend-mode: multiply\" opacity=\"0.5\"/>", ""},
      {"<rect width=\"3\" height=\"3\" opacity=\"calc(1/2)\"/>", ""},
      {"<rect width=\"3\" height=\"3\" fill-opacity=\"half\" opacity=\"0.5\"/>", ""},
      {"<rect width=\"3\" height=\"3\" style=\"opacity: 0.5 /* note */\"/>", ""},
      {"<text opacity=\"0.5\">label</text>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(rewritten(rewrite_figure_markup(c.body)), rewrite_figure_markup(c.expected.empty() ? c.body : c.expected));
  }
}

TEST(FigureRewriteTest, OpacityIsLeftWhereAStyleSheetAUseOrAnIncludeCanChangeThePaint) {
  const std::string point = "<circle id=\"p\" r=\"3\" fill=\"red\" opacity=\"0.5\"/>";
  // A sheet that can set a paint or opacity on any element, anywhere in the figure.
  EXPECT_EQ(rewritten(rewrite_figure_markup(point + "<style>.a { stroke: blue }</style>")),
            rewrite_figure_markup(point + "<style>.a { stroke: blue }</style>"));
  EXPECT_EQ(rewritten(rewrite_figure_markup("<style><![CDATA[ circle { OPACITY: 1 } ]]></style>" + point)),
            rewrite_figure_markup("<style><![CDATA[ circle { OPACITY: 1 } ]]></style>" + point));
  // A sheet that sets none of them leaves the fold (Plot's own sheet).
  const std::string plot_sheet = "<style>:where(.plot-d6a7b5) { display: block; height: auto; }</style>";
  EXPECT_NE(rewritten(rewrite_figure_markup(plot_sheet + point)).find("fill-opacity=\"0.5\""), std::string::npos);
  // A <use> may draw the point with its own paint: the point is left, a point without an id is not.
  EXPECT_EQ(rewritten(rewrite_figure_markup("<defs>" + point + "</defs><use href=\"#p\" fill=\"none\" stroke=\"red\"/>")),
            rewrite_figure_markup("<defs>" + point + "</defs><use href=\"#p\" fill=\"none\" stroke=\"red\"/>"));
  EXPECT_NE(rewritten(rewrite_figure_markup("<use href=\"#q\"/><rect width=\"2\" height=\"2\" opacity=\"0.5\"/>"))
                .find("fill-opacity=\"0.5\""),
            std::string::npos);
  const std::string include =
      "<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"data:text/plain,x\" parse=\"text\"/>";
  EXPECT_EQ(rewritten(rewrite_figure_markup(include + point)), rewrite_figure_markup(include + point));
}

TEST(FigureRewriteTest, AFoldedShapeIsDrawnAsItsLayerWasDrawn) {
  // The unfolded drawing: the same shapes in groups of their own, which are drawn on a layer each.
  const std::string shapes[] = {
      "<circle cx=\"40\" cy=\"40\" r=\"25\" fill=\"#4c78a8\" fill-opacity=\"0.8\"{}/>",
      "<path d=\"M10 80 L100 10\" stroke=\"#e45756\" stroke-width=\"6\" fill=\"none\"{}/>",
      "<rect x=\"50\" y=\"30\" width=\"50\" height=\"40\" style=\"fill: #72b7b2\"{}/>",
  };
  for (std::string shape : shapes) {
    SCOPED_TRACE(shape);
    std::string folded = shape;
    folded.replace(folded.find("{}"), 2, " opacity=\"0.35\"");
    std::string layered = "<g opacity=\"0.35\">" + shape.replace(shape.find("{}"), 2, "") + "</g>";
    ASSERT_NE(rewritten(rewrite_figure_markup(folded)), rewrite_figure_markup(folded));
    // Within the rounding of one channel drawn at a fraction once or twice.
    const Difference d = figure_difference(drawn(rewrite_figure_markup(folded)), drawn(rewrite_figure_markup(layered)));
    EXPECT_LE(d.largest, 2);
  }
}

TEST(FigureRewriteTest, ACustomPropertyTheRootDeclaresIsWrittenOutWhereItIsUsed) {
  // Observable Plot's tip: its box is filled with the page's background through var().
  const std::string plot_head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"plot-d6 other\" width=\"120\" height=\"90\" "
      "fill=\"currentColor\"><style>:where(.plot-d6) { --plot-background: white; display: block; }</style>";
  const std::string tip = "<g fill=\"var(--plot-background)\" stroke=\"currentColor\"><path d=\"M10 10h80v40h-80z\"/>"
                          "</g><rect style=\"fill: var(--undeclared, #f00)\" width=\"5\" height=\"5\"/>";
  EXPECT_EQ(rewritten(plot_head + tip + "</svg>"),
            plot_head + "<g fill=\"white\" stroke=\"currentColor\"><path d=\"M10 10h80v40h-80z\"/></g>"
                        "<rect style=\"fill: #f00\" width=\"5\" height=\"5\"/></svg>");
  // Drawn white, as a browser draws it, not black as librsvg draws a value it cannot read.
  const Pixels box = drawn(plot_head + tip + "</svg>");
  const std::size_t middle = (std::size_t{box.width} * (box.height / 3) + box.width / 2) * 4;
  ASSERT_LT(middle, box.rgba.size());
  EXPECT_EQ(box.rgba[middle], 255);

  // Where the declaration may not reach every element, or is declared twice, the figure is refused.
  const std::string refusal =
      "the figure's SVG uses var(--plot-background) on line 1, whose value this program cannot tell; nothing was "
      "written";
  const std::string sheets[] = {".tip { --plot-background: white; }",
                                ":root { --plot-background: white; } svg { --plot-background: red; }"};
  for (const std::string& sheet : sheets) {
    SCOPED_TRACE(sheet);
    const auto out = rewrite_figure_for_drawing(rewrite_figure_markup("<style>" + sheet + "</style>" + tip));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text, refusal);
  }
  const auto in_style = rewrite_figure_for_drawing(
      rewrite_figure_markup("<style>svg { --plot-background: white; }</style><g style=\"--plot-background: red\">" + tip + "</g>"));
  ASSERT_FALSE(in_style.has_value());
  EXPECT_EQ(in_style.error().text, refusal);
}

TEST(FigureRewriteTest, WhatLibrsvgLeavesOutIsRefusedByName) {
  struct Case {
    std::string svg;
    std::string refusal;  // empty: drawn
  };
  const std::string text_path = "the figure's SVG uses <textPath> on line 1, which this program cannot draw; nothing was written";
  const std::string foreign =
      "the figure's SVG uses <foreignObject> on line 1, which this program cannot draw; nothing was written";
  const std::vector<Case> cases = {
      {rewrite_figure_markup("<path id=\"a\" d=\"M0 50h100\"/><text><textPath href=\"#a\">Phase B</textPath></text>"), text_path},
      {rewrite_figure_markup("<text><textPath href=\"#a\"><tspan>B</tspan></textPath></text>"), text_path},
      {rewrite_figure_markup("<text><textPath href=\"#a\"> </textPath></text>"), ""},
      {rewrite_figure_markup("<foreignObject width=\"50\" height=\"20\"><div xmlns=\"http://www.w3.org/1999/xhtml\">note</div>"
              "</foreignObject>"),
       foreign},
      {rewrite_figure_markup("<switch><foreignObject width=\"5\" height=\"5\"><p xmlns=\"http://www.w3.org/1999/xhtml\">x</p>"
              "</foreignObject><text>x</text></switch>"),
       ""},
      {rewrite_figure_markup("<filter id=\"f\">&s;</filter><rect width=\"5\" height=\"5\" filter=\"url(#f)\"/>",
              "<!DOCTYPE svg [<!ENTITY s \"<feDropShadow stdDeviation='2'/>\">]>"),
       "the figure's SVG uses <feDropShadow> inside an XML entity on line 1, which this program cannot draw; nothing "
       "was written"},
      // Two rewrites that cannot be made together: the shadow and an element inside it, on its own line.
      {rewrite_figure_markup("<style>:root { --c: red }</style><filter id=\"f\"><feDropShadow>\n"
                             "<set attributeName=\"flood-color\" style=\"flood-color: var(--c)\"/></feDropShadow></filter>"),
       "the figure's SVG uses <feDropShadow> on line 2 with elements inside it that must be rewritten too, which this "
       "program cannot do together; nothing was written"},
      // A shadow that reads, by no name, a result named empty, which cannot be given a name too.
      {rewrite_figure_markup("<filter id=\"f\"><feOffset dx=\"1\" result=\"\"/><feDropShadow/></filter>"),
       "the figure's SVG uses <feDropShadow> on line 1, which this program cannot draw; nothing was written"},
      // A sheet rule the reading cannot be sure of, which may reach the shadow's flood.
      {rewrite_figure_markup("<style>filter > :first-child { flood-color: red }</style>\n<filter id=\"f\">"
                             "<feDropShadow/></filter>"),
       "the figure's SVG has a style sheet rule \"filter > :first-child\" that may set the colour of the "
       "<feDropShadow> on line 2, which this program cannot tell for sure; nothing was written"},
      // A compressed document cut short, which librsvg cannot read either.
      {rewrite_figure_markup("\n<image width=\"9\" height=\"9\" href=\"data:image/svg+xml;base64,H4sIAAAAAAAA\"/>"),
       "the figure's SVG refers to a document embedded as a data: URL in the <image> on line 2, which cannot be read "
       "as SVG; nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svg);
    const auto out = rewrite_figure_for_drawing(c.svg);
    if (c.refusal.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().text;
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().text, c.refusal);
      // The export says so in the same words.
      const auto png = render_figure(c.svg, "png", 120, 90, 72);
      ASSERT_FALSE(png.has_value());
      EXPECT_EQ(png.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace palisor::exports
