// The primitives a drop shadow is written as take the shadow's values and no style sheet rule meant
// for others of their type; the flood keeps the shadow's id and class.
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::exports {
namespace {

constexpr const char* kShadowRoot = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">";

TEST(FigureShadowRewriteTest, ASheetRuleForAPrimitiveTypeIsNotOneForTheShadow) {
  struct Case {
    const char* sheet;
    std::string shadow;     // the shadow's own attributes
    std::string flood;      // the hand-written flood's attributes: the shadow's values
    std::string primitive;  // every hand-written primitive's attributes
    std::string other;      // what the sheet gives a flood of the figure's own
  };
  const Case cases[] = {
      {"feFlood { flood-color: red !important }", "", "", "", " flood-color=\"red\""},
      {"feFlood { flood-color: red !important; flood-opacity: 0.2 !important }", " flood-color=\"#036\"",
       " flood-color=\"#036\"", "", " flood-color=\"red\" flood-opacity=\"0.2\""},
      {"feFlood { color: red !important }", " flood-color=\"currentColor\" style=\"color: blue\"",
       " flood-color=\"blue\"", "", ""},
      {"feOffset { color-interpolation-filters: sRGB !important }", "", "", "", ""},
      {"feMerge { color-interpolation-filters: sRGB !important }", "", "", "", ""},
      {"feComposite, feFlood { flood-color: red !important }", " style=\"flood-color: #063\"",
       " flood-color=\"#063\"", "", " flood-color=\"red\""},
      // A rule that reaches the shadow too gives it its value, on every primitive.
      {"* { flood-color: red !important; color-interpolation-filters: sRGB !important }", "",
       " flood-color=\"red\"", " color-interpolation-filters=\"sRGB\"", " flood-color=\"red\""},
  };
  const std::string filter = "<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\">";
  // Translucent, so that the merge of the shape over its shadow shows the colour space it is made in.
  const std::string shape =
      "<rect x=\"10\" y=\"10\" width=\"50\" height=\"30\" fill=\"#36c\" fill-opacity=\"0.6\" filter=\"url(#f)\"/>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    // The figure's own flood, which the rule reaches.
    const auto other = [](const std::string& flood) {
      return "<filter id=\"g\"><feFlood" + flood + "/></filter><rect x=\"80\" y=\"50\" width=\"30\" height=\"30\" "
             "filter=\"url(#g)\"/>";
    };
    const std::string figure = kShadowRoot + std::string("<style>") + c.sheet + "</style>" + filter +
                               "<feDropShadow dx=\"8\" dy=\"8\" stdDeviation=\"3\"" + c.shadow + "/></filter>" + shape +
                               other("") + "</svg>";
    const std::string& p = c.primitive;
    const std::string by_hand =
        kShadowRoot + filter + "<feGaussianBlur" + p + " in=\"SourceAlpha\" stdDeviation=\"3\"/><feOffset" + p +
        " dx=\"8\" dy=\"8\" result=\"o\"/><feFlood" + p + c.flood + "/><feComposite" + p +
        " in2=\"o\" operator=\"in\"/><feMerge" + p + "><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>" +
        "</filter>" + shape + other(c.other) + "</svg>";
    const auto png = render_figure(figure, "png", 120, 90, 144);
    ASSERT_TRUE(png.has_value()) << png.error();
    const testing::FigurePixels theirs = testing::rsvg_convert_pixels(by_hand, 240, 180);
    ASSERT_FALSE(theirs.rgba.empty());
    const testing::FigureDifference d = testing::figure_difference(testing::figure_pixels(*png), theirs);
    EXPECT_LE(d.largest, 3) << d.pixels_off << " pixels differ";
  }
}

TEST(FigureShadowRewriteTest, TheFloodKeepsTheShadowsIdAndClass) {
  // The flood carries the shadow's colour: a selector by the shadow's id or class, as the cascade
  // reads it, reaches the flood; no other primitive takes them, so the id stays one element's.
  const std::string figure = kShadowRoot + std::string("<filter id=\"f\"><feDropShadow id=\"s\" class=\"c d\" "
                                                 "flood-color=\"#063\"/></filter><rect width=\"9\" height=\"9\" "
                                                 "filter=\"url(#f)\"/></svg>");
  const auto drawn = read_figure_for_drawing(figure).drawn;
  ASSERT_TRUE(drawn.has_value()) << drawn.error().text;
  const std::size_t flood = drawn->find("<feFlood");
  ASSERT_NE(flood, std::string::npos) << *drawn;
  const std::string tag = drawn->substr(flood, drawn->find('>', flood) - flood);
  EXPECT_NE(tag.find(" id=\"s\""), std::string::npos) << tag;
  EXPECT_NE(tag.find(" class=\"c d\""), std::string::npos) << tag;
  EXPECT_EQ(drawn->find("id=\"s\""), drawn->rfind("id=\"s\"")) << *drawn;
  EXPECT_EQ(drawn->find("class=\"c d\""), drawn->rfind("class=\"c d\"")) << *drawn;
}

TEST(FigureShadowRewriteTest, ADeepShadowUnderARuleOfManyDescendantsIsReadOnce) {
  // Nine descendant combinators that cannot all match, over a shadow 200 groups deep: tried by
  // every way of placing them, the rule would take some 10^14 steps.
  std::string figure = kShadowRoot + std::string("<style>c g g g g g g g g g feDropShadow { flood-color: red }</style>");
  for (int i = 0; i < 200; ++i) figure += "<g>";
  figure += "<filter id=\"f\"><feDropShadow/></filter><rect width=\"9\" height=\"9\" filter=\"url(#f)\"/>";
  for (int i = 0; i < 200; ++i) figure += "</g>";
  figure += "</svg>";
  const auto drawn = read_figure_for_drawing(figure).drawn;
  ASSERT_TRUE(drawn.has_value()) << drawn.error().text;
  EXPECT_NE(drawn->find("<feFlood"), std::string::npos);
  EXPECT_EQ(drawn->find("red"), drawn->rfind("red")) << "the rule reaches no primitive";
}

TEST(FigureShadowRewriteTest, ASheetThatMayColourTheShadowUnreadIsRefusedNamingIt) {
  struct Case {
    const char* sheet;
    std::string refusal;  // empty: drawn
  };
  const Case cases[] = {
      // An escape the reading does not follow, in a sheet that may colour the flood.
      {"feFlood { flood-color: red !important } .a\\31 { fill: blue }",
       "the figure's SVG has a style sheet on line 1 that this program cannot read, which may set the colour of the "
       "<feDropShadow> on line 2; nothing was written"},
      {"rect { fill: blue } .a\\31 { opacity: 1 }",
       "the figure's SVG has a style sheet on line 1 that this program cannot read, which may set the colour of the "
       "<feDropShadow> on line 2; nothing was written"},
      // A rule the reading cannot match, named by its selector.
      {"feFlood:nth-child(3) { flood-color: red !important }",
       "the figure's SVG has a style sheet rule \"feFlood:nth-child(3)\" that may set the colour of the <feDropShadow> "
       "on line 2, which this program cannot tell for sure; nothing was written"},
      {"rect { fill: blue } { }", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    const std::string figure = kShadowRoot + std::string("<style>") + c.sheet +
                               "</style>\n<filter id=\"f\"><feDropShadow/></filter><rect width=\"9\" height=\"9\" "
                               "filter=\"url(#f)\"/></svg>";
    const auto drawn = read_figure_for_drawing(figure).drawn;
    if (c.refusal.empty()) {
      EXPECT_TRUE(drawn.has_value()) << drawn.error().text;
    } else {
      ASSERT_FALSE(drawn.has_value());
      EXPECT_EQ(drawn.error().text, c.refusal);
    }
  }
}

}  // namespace
}  // namespace palisor::exports
