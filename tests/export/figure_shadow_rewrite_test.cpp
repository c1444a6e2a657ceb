// The primitives a drop shadow is written as take the shadow's values and no style sheet rule meant
// for others of their type; the flood keeps the shadow's id and class. The shadow's own attributes
// are read as Filter Effects reads them (an invalid one as not given), and a sheet's escaped
// selectors as CSS reads them.
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::exports {
namespace {

constexpr const char* kShadowRoot = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">";

// A shape under a filter of `primitives`, with room for its shadow.
std::string shadowed(const std::string& primitives, const std::string& sheet = {}) {
  return kShadowRoot + (sheet.empty() ? std::string() : "<style>" + sheet + "</style>") +
         "<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\">" + primitives +
         "</filter><rect x=\"20\" y=\"20\" width=\"50\" height=\"30\" fill=\"#36c\" filter=\"url(#f)\"/></svg>";
}

// What a drop shadow is defined as, written by hand.
std::string shadow_by_hand(const std::string& deviation, const std::string& dx, const std::string& dy,
                           const std::string& merge = {}, const std::string& flood = {}) {
  return "<feGaussianBlur in=\"SourceAlpha\" stdDeviation=\"" + deviation + "\"/><feOffset dx=\"" + dx + "\" dy=\"" +
         dy + "\" result=\"o\"/><feFlood" + flood + "/><feComposite in2=\"o\" operator=\"in\"/><feMerge" + merge +
         "><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>";
}

void expect_drawn_as(const std::string& figure, const std::string& by_hand) {
  const auto png = render_figure(figure, "png", 120, 90, 144);
  ASSERT_TRUE(png.has_value()) << png.error();
  const testing::FigurePixels theirs = testing::rsvg_convert_pixels(by_hand, 240, 180);
  ASSERT_FALSE(theirs.rgba.empty());
  const testing::FigureDifference d = testing::figure_difference(testing::figure_pixels(*png), theirs);
  EXPECT_LE(d.largest, 3) << d.pixels_off << " pixels differ";
}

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
      // A value CSS drops takes no part in the cascade: the one below it stands, down to the
      // presentation attribute; the style attribute is read with its comments.
      {"feDropShadow { flood-color: #036 } feDropShadow { flood-color: nonsense } feFlood { flood-color: red "
       "!important }",
       "", " flood-color=\"#036\"", "", " flood-color=\"red\""},
      {"feDropShadow { flood-color: nonsense; flood-opacity: 0.5 } feFlood { flood-color: red }",
       " flood-color=\"#063\"", " flood-color=\"#063\" flood-opacity=\"0.5\"", "", " flood-color=\"red\""},
      {"feFlood { flood-color: red !important }", " style=\"flood-color: #063 /* ; */\"", " flood-color=\"#063\"", "",
       " flood-color=\"red\""},
      // A function the sheet's end closes is whole; one a brace does not close holds the rest.
      {"feDropShadow { flood-color: rgb(0, 96, 48", "", " flood-color=\"rgb(0, 96, 48)\"", "", ""},
      {"feDropShadow { flood-color: rgb(0, 96, 48 } feFlood { flood-color: red !important }", "", "", "", ""},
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
    expect_drawn_as(figure, by_hand);
  }
}

TEST(FigureShadowRewriteTest, AnInvalidOffsetOrDeviationIsReadAsNotGivenAndTheShadowDrawn) {
  struct Case {
    std::string shadow;  // the shadow's attributes
    std::string by_hand;
  };
  std::vector<Case> cases;
  // Each invalid value of each: the attribute as not given (2).
  for (const char* value : {"foo", "10%", "10px", "", "1e", "5.", "3 4"}) {
    const std::string v = value;
    cases.push_back({" dx=\"" + v + "\" dy=\"6\" stdDeviation=\"4\"", shadow_by_hand("4", "2", "6")});
    cases.push_back({" dx=\"8\" dy=\"" + v + "\" stdDeviation=\"4\"", shadow_by_hand("4", "8", "2")});
    if (v != "3 4") cases.push_back({" dx=\"8\" dy=\"6\" stdDeviation=\"" + v + "\"", shadow_by_hand("2", "8", "6")});
  }
  const Case more[] = {
      // The resvg suite's with-percent-offset.svg: a percentage is no number.
      {" dx=\"10%\" dy=\"20%\" stdDeviation=\"6\"", shadow_by_hand("6", "2", "2")},
      {" stdDeviation=\"3,\" dx=\"8\"", shadow_by_hand("2", "8", "2")},
      {" stdDeviation=\"1 2 3\"", shadow_by_hand("2", "2", "2")},
      // Valid forms: around blanks, signs and exponents, two deviations, a negative one as 0.
      {" dx=\" +.8e1 \" dy=\"-4\" stdDeviation=\" 4 , 1 \"", shadow_by_hand("4 1", "8", "-4")},
      {" dx=\"8\" stdDeviation=\"-3\"", shadow_by_hand("0", "8", "2")},
      {" dx=\"8\" stdDeviation=\"4-1\"", shadow_by_hand("4 0", "8", "2")},
      // The subregion: an invalid side as not given, a negative width as none (nothing drawn).
      {" dx=\"8\" x=\"foo\" y=\"25\" height=\"10 px\"", shadow_by_hand("2", "8", "2", " y=\"25\"")},
      {" dx=\"8\" width=\"-5\"", shadow_by_hand("2", "8", "2", " width=\"0\"")},
      {" dx=\"8\" x=\"2PX\" width=\"80%\"", shadow_by_hand("2", "8", "2", " x=\"2PX\" width=\"80%\"")},
      // An input naming no earlier result as not given; a result librsvg reads no name in, none.
      {" dx=\"8\" in=\"missing\" result=\"\"", shadow_by_hand("2", "8", "2")},
      {" dx=\"8\" in=\"\" result=\"1\"", shadow_by_hand("2", "8", "2")},
      // Attributes a primitive does not take, which on it would be in error or written twice.
      {" dx=\"8\" xml:space=\"wide\" systemLanguage=\"!\" operator=\"xor\" type=\"saturate\" values=\"x\" in2=\"a\"",
       shadow_by_hand("2", "8", "2")},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shadow);
    expect_drawn_as(shadowed("<feDropShadow" + c.shadow + "/>"), shadowed(c.by_hand));
  }
}

TEST(FigureShadowRewriteTest, AShadowsInputAndResultAreReadAsFilterEffectsReadsThem) {
  const std::string grey = "<feColorMatrix type=\"saturate\" values=\"0\" result=\"g\"/>";
  const std::string grey_by_hand =
      grey + "<feColorMatrix in=\"g\" type=\"matrix\" values=\"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0\"/>"
             "<feGaussianBlur stdDeviation=\"2\"/><feOffset dx=\"8\" dy=\"2\" result=\"o\"/><feFlood/>"
             "<feComposite in2=\"o\" operator=\"in\"/><feMerge{}><feMergeNode/><feMergeNode in=\"g\"/></feMerge>";
  const auto merged = [&](const std::string& merge) {
    std::string text = grey_by_hand;
    return text.replace(text.find("{}"), 2, merge);
  };
  // An input named after a later result, or nowhere, is the previous primitive's result.
  expect_drawn_as(shadowed(grey + "<feDropShadow dx=\"8\" in=\"later\"/><feOffset result=\"later\"/>"),
                  shadowed(merged("") + "<feOffset result=\"later\"/>"));
  // A result of the shadow librsvg reads no name in is written as none, and a shadow after it,
  // with no input, takes it by a name of the rewrite's.
  const auto out =
      read_figure_for_drawing(shadowed(grey + "<feDropShadow dx=\"8\" result=\"inherit\"/><feDropShadow/>"));
  ASSERT_TRUE(out.drawn.has_value()) << out.drawn.error().text;
  EXPECT_EQ(out.drawn->find("inherit"), std::string::npos) << *out.drawn;
  EXPECT_EQ(out.drawn->find("result=\"\""), std::string::npos) << *out.drawn;
  // A previous result that librsvg reads no name of (a standard input's), and that can be given
  // none beside it.
  const auto unnamed = read_figure_for_drawing(shadowed("<feFlood result=\"SourceAlpha\"/><feDropShadow/>")).drawn;
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().text,
            "the figure's SVG uses <feDropShadow> on line 1, which this program cannot draw; nothing was written");
  // What librsvg would read as another name is refused naming the shadow's attribute.
  struct Refused {
    std::string primitives;
    const char* attribute;
  };
  const Refused refused[] = {
      {"<feFlood result=\"sourcealpha\"/><feDropShadow in=\"sourcealpha\"/>", "an `in`"},
      {"<feFlood result=\"1\"/><feDropShadow in=\"1\"/>", "an `in`"},
      {"<feDropShadow dx=\"1e39\"/>", "a `dx`"},
      {"<feDropShadow dy=\"-1e400\"/>", "a `dy`"},
      {"<feDropShadow stdDeviation=\"2 -1e40\"/>", "a `stdDeviation`"},
      {"<feDropShadow width=\"10vw\"/>", "a `width`"},
      {"<feDropShadow x=\"calc(1px + 2px)\"/>", "an `x`"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.primitives);
    const auto drawn = read_figure_for_drawing(shadowed(r.primitives)).drawn;
    ASSERT_FALSE(drawn.has_value());
    EXPECT_EQ(drawn.error().text, std::string("the figure's SVG uses <feDropShadow> on line 1 with ") + r.attribute +
                                      " this program cannot draw; nothing was written");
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

TEST(FigureShadowRewriteTest, EscapedSelectorsAreReadAsCssReadsThemAndAnUnreadSheetIsRefusedNamingIt) {
  struct Case {
    const char* sheet;
    std::string shadow;   // the shadow's own attributes
    std::string flood;    // the hand-written flood's attributes, when drawn
    std::string refusal;  // empty: drawn
  };
  const Case cases[] = {
      // Escapes that reach no primitive, or one only as unescaped selectors do.
      {"feFlood { flood-color: red !important } .a\\31 { fill: blue }", "", "", ""},
      {"rect.a\\:b { fill: blue } .a\\31 { opacity: 1 }", "", "", ""},
      {"fe\\46lood { flood-color: red !important }", "", "", ""},
      // Those that reach the shadow give it their value.
      {".\\63 { flood-color: red }", " class=\"c\"", " flood-color=\"red\"", ""},
      {"#\\31 23 { flood-color: red } #\\31 23 { fl\\6f od-opacity: 0.5 }", " id=\"123\"",
       " flood-color=\"red\" flood-opacity=\"0.5\"", ""},
      // A selector that is none drops its rule: "#123" is no id selector.
      {"#123, feDropShadow { flood-color: red }", " id=\"123\"", "", ""},
      {"circle { fill: blue } { }", "", "", ""},
      // A sheet the reading cannot follow that may colour the flood, named by its line.
      {"feFlood { flood-color: red !important; a { } }", "", "",
       "the figure's SVG has a style sheet on line 1 that this program cannot read, which may set the colour of the "
       "<feDropShadow> on line 2; nothing was written"},
      // A rule the reading cannot match, named by its selector as written.
      {"fe\\46lood:nth-child(3) { flood-color: red !important }", "", "",
       "the figure's SVG has a style sheet rule \"fe\\46lood:nth-child(3)\" that may set the colour of the "
       "<feDropShadow> on line 2, which this program cannot tell for sure; nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    const std::string figure = kShadowRoot + std::string("<style>") + c.sheet +
                               "</style>\n<filter id=\"f\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\">"
                               "<feDropShadow dx=\"8\" dy=\"8\"" +
                               c.shadow +
                               "/></filter><rect x=\"20\" y=\"20\" width=\"50\" height=\"30\" fill=\"#36c\" "
                               "filter=\"url(#f)\"/></svg>";
    if (!c.refusal.empty()) {
      const auto drawn = read_figure_for_drawing(figure).drawn;
      ASSERT_FALSE(drawn.has_value());
      EXPECT_EQ(drawn.error().text, c.refusal);
      continue;
    }
    expect_drawn_as(figure, shadowed(shadow_by_hand("2", "8", "8", {}, c.flood)));
  }
}

}  // namespace
}  // namespace palisor::exports
