// A figure's CSS as the rewrite reads it, which is as librsvg's tokenizer reads it: escapes in a
// sheet's selectors and property names read as the characters they stand for, url() as a url
// token, a string or a bad URL (no reference: the property is dropped), a bad URL's rest passed
// over as one token. The drawings are compared with rsvg-convert's of the same figure (a bad URL)
// or of its hand-rewritten form (a reference the rewrite writes again).
#include "core/base64.hpp"
#include "export/figure_css_reading.hpp"
#include "export/figure_css_selectors.hpp"
#include "export/figure_export.hpp"
#include "export/figure_rewrite.hpp"

#include "figure_pixels.hpp"
#include "svg_data_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::exports {
namespace {

std::string css_figure(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">" + body + "</svg>";
}

TEST(FigureRewriteCssTest, AUrlIsATokenAStringOrABadUrlThatNamesNothing) {
  struct Case {
    const char* css;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"url(a)", {"a"}},
      {"url(  a\t)", {"a"}},
      {"URL(a) u\\72l(b) url(a\\)b) url(\\61 b)", {"a", "b", "a)b", "ab"}},
      {"url(\"a b\") url( 'c' ) url(\"d\" /* c */)", {"a b", "c", "d"}},
      // A url token or a string the text's end closes is one all the same.
      {"fill: url(a", {"a"}},
      {"fill: url('a", {"a"}},
      // Bad URLs: white space and more, a quote, '(', a control character, a backslash before a
      // line break; and url() with more than a string, or a string a line break cuts.
      {"url(a b) url(a\"b) url(a'b) url(a(b) url(a\x7f) url(a\\\nb) url(\"a\" b) url(\"a\nb\")", {}},
      // A bad URL runs to its ')' past what would be a string or a comment, and no further.
      {"url(a b\"c) url(d) url(e /* ) url(f)", {"d", "f"}},
      {"url(a b\\) c) url(d)", {"d"}},
      // Names that only end in "url", or are a hash's or an at-rule's, open no url.
      {"myurl(a) 5url(b) #url(c) @url(d) -url(e) \"url(f)\" /* url(g) */", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.css);
    std::vector<std::string> urls;
    for (const CssUrl& url : css_urls(c.css)) urls.push_back(url.url);
    EXPECT_EQ(urls, c.urls);
  }
  // Where one lies: from its name to past its ')', or to the text's end.
  const std::string_view text = "a: u\\72l( x ); b: url(y";
  const auto placed = css_urls(text);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].begin, text.find('u'));
  EXPECT_EQ(placed[0].end, text.find(')') + 1);
  EXPECT_EQ(placed[1].begin, text.rfind('u'));
  EXPECT_EQ(placed[1].end, text.size());
}

TEST(FigureRewriteCssTest, ASheetsEscapesAreReadAndABadUrlHoldsItsBraces) {
  const auto sheet = read_css_sheet(".a\\:b { fl\\6f od-color: red; \\--c: blue } "
                                    "rect { fill: url(x y; } g { fill: red) ; stroke: blue }");
  ASSERT_TRUE(sheet.has_value());
  ASSERT_EQ(sheet->rules.size(), 2u);
  EXPECT_EQ(sheet->rules[0].selectors, ".a\\:b");
  ASSERT_EQ(sheet->rules[0].declarations.size(), 2u);
  EXPECT_EQ(sheet->rules[0].declarations[0].declaration.name, "flood-color");
  EXPECT_EQ(sheet->rules[0].declarations[1].declaration.name, "--c");
  // The bad URL takes "; } g { fill: red" into the first declaration of the rule for rect.
  ASSERT_EQ(sheet->rules[1].declarations.size(), 2u);
  EXPECT_EQ(sheet->rules[1].declarations[0].declaration.value, "url(x y; } g { fill: red)");
  EXPECT_EQ(sheet->rules[1].declarations[1].declaration.name, "stroke");
  // Comments before a name and between it and its colon.
  const auto commented = read_css_sheet("a { /* c */ fill /* d */ : red }");
  ASSERT_TRUE(commented && commented->rules.size() == 1 && commented->rules[0].declarations.size() == 1);
  EXPECT_EQ(commented->rules[0].declarations[0].declaration.name, "fill");
  // An escaped custom property in an at-rule is one that may or may not hold.
  const auto conditional = read_css_sheet("@media print { :root { \\2d -c: red } }");
  ASSERT_TRUE(conditional.has_value());
  EXPECT_EQ(conditional->conditional_custom_properties, std::vector<std::string_view>{"--c"});
}

TEST(FigureRewriteCssTest, ASelectorsEscapesAreReadAndOneThatIsNoSelectorIsInvalid) {
  const CssElement element{"feFlood", "123", "a:b c"};
  struct Case {
    const char* selector;
    CssMatch match;
  };
  const Case cases[] = {
      {".a\\:b", CssMatch::Yes},      {"#\\31 23", CssMatch::Yes},  {"fe\\46lood", CssMatch::Yes},
      {"fe\\46 lood.c", CssMatch::Yes}, {"\\66 eFlood > x", CssMatch::No}, {".a\\3a b", CssMatch::Yes},
      {"#123", CssMatch::Invalid},    {".5", CssMatch::Invalid},    {"5a", CssMatch::Invalid},
      {"", CssMatch::Invalid},        {"a >", CssMatch::Invalid},   {"> a", CssMatch::Invalid},
      {"#-1", CssMatch::Invalid},     {".a\\:b:hover", CssMatch::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(css_selector_match(c.selector, {&element, 1}).match, c.match);
  }
  EXPECT_EQ(css_subject_type("g fe\\46lood"), "feFlood");
  EXPECT_EQ(css_subject_type("a\\ b"), "a b");
  EXPECT_EQ(css_subject_type("svg|rect"), "");
  EXPECT_EQ(css_selector_list("a\\,b, c"), (std::vector<std::string_view>{"a\\,b", "c"}));
}

using testing::data_url;

TEST(FigureRewriteCssTest, ABadUrlIsDrawnAsLibrsvgDrawsItWithThePropertyLeftOut) {
  // A gradient whose colour the rewrite writes out, so that a reference it took for one would be
  // drawn green; a bad URL leaves the shape red, the paint it has without the property.
  const std::string document =
      data_url(css_figure("<style>:root { --c: #0c0 }</style><linearGradient id=\"g\"><stop "
                          "stop-color=\"var(--c)\"/></linearGradient>"));
  const std::string bad_forms[] = {
      "url(" + document + " #g)",
      "url(" + document + "#g x)",
      "url( " + document + "#g x )",
      "url(" + document + "\"#g)",
      "url(" + document + "'#g)",
      "url(" + document + "(#g)",
      "url(" + document + "\\\n#g)",
      "url(" + document + "\x7f#g)",
      "url(\"" + document + "#g\" x)",
      "url(\"" + document + "#g\n\")",
  };
  // As an attribute (inheriting red), in style="" and in a sheet's rule, over red.
  const auto places = [](const std::string& url) {
    std::string attribute;
    for (const char c : url) {
      attribute += c == '"' ? std::string("&quot;") : c == '\n' ? std::string("&#10;") : std::string(1, c);
    }
    const std::string rect = "<rect x=\"20\" y=\"20\" width=\"80\" height=\"50\"";
    return std::vector<std::string>{
        "<g fill=\"red\">" + rect + " fill=\"" + attribute + "\"/></g>",
        rect + " fill=\"red\" style=\"fill: " + attribute + "\"/>",
        "<style>rect { fill: " + url + " }</style>" + rect + " fill=\"red\"/>",
    };
  };
  for (const std::string& form : bad_forms) {
    for (const std::string& body : places(form)) {
      SCOPED_TRACE(body.substr(0, 40) + "…" + body.substr(body.size() - 40));
      const std::string svg = css_figure(body);
      const auto png = render_figure(svg, "png", 120, 90, 144);
      ASSERT_TRUE(png.has_value()) << png.error();
      const testing::FigurePixels ours = testing::figure_pixels(*png);
      const testing::FigurePixels theirs = testing::rsvg_convert_pixels(svg, 240, 180);
      EXPECT_GT(testing::pixels_of_colour(theirs, testing::kRed), 10000u) << "rsvg-convert reads a reference";
      EXPECT_LE(testing::figure_difference(ours, theirs).largest, 3);
    }
  }
  // A reference the rewrite writes again, drawn as its hand-rewritten twin: url() closed by the
  // value's end, a string between blanks, an escaped name.
  const std::string by_hand =
      data_url(css_figure("<linearGradient id=\"g\"><stop stop-color=\"#0c0\"/></linearGradient>"));
  const std::pair<std::string, std::string> good_forms[] = {
      {"<rect width=\"120\" height=\"90\" fill=\"url(" + document + "#g\"/>",
       "<rect width=\"120\" height=\"90\" fill=\"url(" + by_hand + "#g)\"/>"},
      {"<rect width=\"120\" height=\"90\" style=\"fill: url(  '" + document + "#g'  )\"/>",
       "<rect width=\"120\" height=\"90\" fill=\"url(" + by_hand + "#g)\"/>"},
      {"<style>rect { fill: u\\72l(" + document + "#g) }</style><rect width=\"120\" height=\"90\"/>",
       "<rect width=\"120\" height=\"90\" fill=\"url(" + by_hand + "#g)\"/>"},
  };
  for (const auto& [body, twin] : good_forms) {
    SCOPED_TRACE(body.substr(0, 60));
    const auto png = render_figure(css_figure(body), "png", 120, 90, 144);
    ASSERT_TRUE(png.has_value()) << png.error();
    const testing::FigurePixels ours = testing::figure_pixels(*png);
    EXPECT_GT(testing::pixels_of_colour(ours, testing::kGreen), 40000u);
    EXPECT_LE(testing::figure_difference(ours, testing::rsvg_convert_pixels(css_figure(twin), 240, 180)).largest, 3);
  }
}

}  // namespace
}  // namespace palisor::exports
