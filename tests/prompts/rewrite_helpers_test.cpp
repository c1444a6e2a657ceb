// The shared rewrites and helpers: quoted passages, colloquialisms, hedging, flags, record
// numbers, clock times, number formatting, quote normalisation and the "rewritten" writer.
#include "prompts/claim_matching.hpp"
#include "prompts/quoted_passages.hpp"
#include "prompts/record_numbers.hpp"
#include "prompts/rewrites.hpp"
#include "prompts/wording.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace palisor::prompts {
namespace {

using ai_inputs::NarrativeEntryForValidation;
using ai_inputs::NarrativeStatsForValidation;

// Each line of the split text is written back with a newline of its own, so "" becomes "\n" and
// "plain\n" becomes two lines, "plain" and an empty one. Only the passage and its marks go; the
// spaces around it stay, which is why "x  y  z" has double spaces.
TEST(StripQuotations, RemovesQuotedPassagesLineByLine) {
  struct Case {
    std::string text, stripped;
  };
  const Case cases[] = {
      {"", "\n"},
      {"plain\n", "plain\n\n"},
      {"x \u201Ca\u201D y \u201Cb\u201D z", "x  y  z\n"},
      {"x \u201Copen only", "x \u201Copen only\n"},                   // no right mark: the line stays
      {"say \"stop\" then \"go", "say  then \"go\n"},                 // the unpaired quote stays with "go"
      {"one \"quote", "one \"quote\n"},
      {"\"a\" b \"c\" d", " b  d\n"},
      {"\u201Cspans\nlines\u201D", "\u201Cspans\nlines\u201D\n"},     // a passage never spans lines
      {"\u201Cin \"curly\" marks\u201D \"out\" x", "  x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_quotations(c.text), c.stripped) << c.text;
}

// The result has the shape strip_quotations gives: the quoted "gonna" is gone, both spaces round
// it remain and a newline ends the text. A replacement is lower case whatever the source was,
// while other words such as "We" keep their case. Only whole words count, so "gottagotta" is
// untouched.
TEST(ExpandColloquialisms, WritesContractionsOutInLowerCase) {
  EXPECT_EQ(*expand_colloquialisms("We Gotta \u201Cgonna\u201D go"), "We got to  go\n");
  EXPECT_EQ(*expand_colloquialisms("WANNA hafta Gonna gottagotta"), "want to have to going to gottagotta\n");
}

// The outer result is dereferenced and the optional inside it compared: nullopt means that nothing
// needed rewriting. Unlike strip_quotations, quoted passages are kept word for word in the output.
TEST(HedgeCertaintyLanguage, RewritesOutsideQuotedPassagesOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> hedged;
  };
  // Replacement works phrase by phrase and does not mend grammar, so "a patterns" survives. An
  // adverb such as "conclusively" is dropped together with the space before it, and "demonstrates"
  // then stands unchanged, whereas "definitively shows" loses the adverb and has its verb softened
  // too.
  const Case cases[] = {
      {"Data proves it", "Data suggests it"},
      {"He said \u201Cthis proves it\u201D", std::nullopt},
      {"He said \"this proves it\" and it proves it", "He said \"this proves it\" and it suggests it"},
      {"Confirmed a diagnosis", "was consistent with a diagnosis"},
      {"confirmed presence", "was consistent with presence"},
      {"It confirms a patterns", "It is consistent with a patterns"},
      {"It demonstrates conclusively", "It demonstrates"},
      {"It definitively shows and establishes that", "It suggests and indicates that"},
      {"Diagnoses, diagnosed, proven", "indicates patterns consistent with, identified patterns consistent with, suggested"},
      {"Nothing certain here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(*hedge_certainty_language(c.text), c.hedged) << c.text;
}

// The kind is matched with its case, so "Causal" finds nothing, but the text is matched without
// regard to case, as "adhd" and "ADHD" show. An unknown kind answers false rather than failing.
TEST(HasFlaggedLanguage, ChecksTheKindExactly) {
  EXPECT_TRUE(*has_flagged_language("causal", "to avoid the task"));
  EXPECT_TRUE(*has_flagged_language("causal", "due to noise"));
  EXPECT_FALSE(*has_flagged_language("Causal", "because of noise"));
  EXPECT_TRUE(*has_flagged_language("function", "adhd"));
  EXPECT_TRUE(*has_flagged_language("function", "ADHD"));
  EXPECT_TRUE(*has_flagged_language("emotional", "he seemed calm"));
  EXPECT_FALSE(*has_flagged_language("emotional", "he sat down"));
  EXPECT_FALSE(*has_flagged_language("other", "because"));
}

TEST(CollectRecordNumbers, GathersElapsedMinutesStatsAndTextNumbers) {
  using Set = NumberTexts;
  // Elapsed minutes also count as hours: 150 / 60 = 2.5 adds "2.5" and the whole numbers either
  // side, "2" and "3", so a rounded duration still matches the record.
  EXPECT_EQ(collect_record_numbers(90.0, std::nullopt, "", std::nullopt), (Set{"90", "1.5", "1", "2"}));
  EXPECT_EQ(collect_record_numbers(150.0, std::nullopt, "", std::nullopt), (Set{"150", "2.5", "2", "3"}));
  // The total and each count in the map are added, zero included, but not the labels. Numbers in
  // text are put in the form format_number writes, so "3.50" becomes "3.5", "07" becomes "7" and
  // the date gives "2024", "5" and "6".
  NarrativeStatsForValidation stats{12, std::map<std::string, ai_inputs::Count>{{"calm", 4}, {"loud", 0}}};
  EXPECT_EQ(collect_record_numbers(std::nullopt, stats, "Took 3.50 min, 07 tries", "2024-05-06"),
            (Set{"12", "4", "0", "3.5", "7", "2024", "5", "6"}));
}

// The texts are compared as strings elsewhere, so each value needs a single spelling: negative
// zero loses its sign, and very large or small values are written out in full instead of as 1e15
// or 1e-7.
TEST(FormatNumber, WritesIntegersPlainAndOthersShortestWithoutExponent) {
  EXPECT_EQ(format_number(3.0), "3");
  EXPECT_EQ(format_number(2.5), "2.5");
  EXPECT_EQ(format_number(-3.0), "-3");
  EXPECT_EQ(format_number(-0.0), "0");
  EXPECT_EQ(format_number(0.1), "0.1");
  EXPECT_EQ(format_number(33.3), "33.3");
  EXPECT_EQ(format_number(1e15), "1000000000000000");
  EXPECT_EQ(format_number(1e-7), "0.0000001");
  EXPECT_EQ(format_number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_number(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_number(std::nan("")), "NaN");
}

// The argument is in seconds from midnight and the text carries no morning or afternoon mark:
// 46800 is 13 hours and gives "1:00". Negative values count back from midnight, so -60 is 23:59,
// written "11:59", and whole days before that change nothing.
TEST(ClockTimes, FormatTwelveHourTimesAndEntryOffsets) {
  EXPECT_EQ(format_clock_time(0), "12:00");
  EXPECT_EQ(format_clock_time(45300), "12:35");
  EXPECT_EQ(format_clock_time(46800), "1:00");
  EXPECT_EQ(format_clock_time(3900), "1:05");
  EXPECT_EQ(format_clock_time(-60), "11:59");
  EXPECT_EQ(format_clock_time(-3 * 86400 - 60), "11:59");

  // With a start of 9:00, 60.9 is cut to 60 and gives 9:01, and 125 gives 9:02. The third entry
  // would give 9:05 if its wall offset were enough alone. NaN counts as an offset of 0 and gives
  // 9:00.
  const std::vector<NarrativeEntryForValidation> entries{
      {60.9, std::nullopt, "a", {}},   // elapsed, cut toward zero
      {10.0, 125.0, "b", {}},          // the wall offset wins
      {std::nullopt, 300.0, "c", {}},  // no elapsed: nothing
      {std::nan(""), std::nullopt, "d", {}},
  };
  NumberTexts texts;
  add_entry_clock_times(entries, 9 * 3600, texts);
  EXPECT_EQ(texts, (NumberTexts{"9:01", "9:02", "9:00"}));
  // The call adds to the set without clearing it, so a size of 4 means the three earlier times
  // plus one new one. The start of 1 makes the sum pass the integer limit if the infinite offset
  // is already clamped to the maximum.
  add_entry_clock_times({{std::numeric_limits<double>::infinity(), std::nullopt, "e", {}}}, 1, texts);
  EXPECT_EQ(texts.size(), 4u);  // saturates rather than wrapping
}

TEST(ClockTexts, TakeOnlyPlacesWithNoDecimalDigitEitherSide) {
  struct Case {
    std::string text;
    std::vector<std::string> clocks;
  };
  // Places may overlap: in "1:23:45" the 23 is the minutes of one and the hour of the next, so the
  // scan can't simply resume after a match. Letters and colons do not bound a place, only digits
  // do. The results form a set, so order and repeats are not checked.
  const std::vector<Case> cases = {
      {"at 13:05 and 3:05.", {"13:05", "3:05"}},
      {"at 3:051 and 123:05", {}},
      {"x3:05y", {"3:05"}},
      {"1:23:45", {"1:23", "23:45"}},
      // Arabic-Indic digits are decimal digits to the patterns: they bound a place, and form one.
      {"3:05\u0661 and 1\u06613:05", {}},
      {"x\u06613:05", {"\u06613:05"}},
      {"\u0661\u0662:\u0663\u0664 then", {"\u0661\u0662:\u0663\u0664"}},
  };
  for (const Case& c : cases) {
    const auto found = clock_texts(c.text);
    EXPECT_EQ(found, std::unordered_set<std::string>(c.clocks.begin(), c.clocks.end())) << c.text;
  }
}

// Values come in text order with repeats kept. The Arabic-Indic three is matched as a digit but
// does not convert, so no second 3 stands between 7 and 1.2; "1.2.3" is read as 1.2 and then 3.
TEST(NumbersInText, ReadsEveryMatchThatIsANumber) {
  EXPECT_EQ(*numbers_in_text("3 of 12.5, then 7. and \u0663 and 1.2.3"),
            (std::vector<double>{3, 12.5, 7, 1.2, 3}));
  EXPECT_TRUE(numbers_in_text("none").value().empty());
}

TEST(NormalizeForMatch, MakesQuotesAndRecordTextsComparable) {
  struct Case {
    std::string text, normal;
  };
  // Double, single and curly quotes all become ', so a quote matches whichever marks the record
  // used. Decoding &amp; in a pass before &lt; would turn the second case into "<tag>". The
  // literal "\x1D" "d" is split because a hex escape would otherwise take in the d. Lower-casing
  // can lengthen the text: U+0130 becomes two code points.
  const Case cases[] = {
      {"He said &quot;NO&quot; &amp; left", "he said 'no' & left"},
      {"&amp;lt;tag&amp;gt;", "&lt;tag&gt;"},  // each entity once, in order
      {"&#34;a&#39; &apos;b&lt;c&gt;", "'a' 'b<c>"},
      {"\u201CStop\u201D \u2013 \u2018now\u2019\u2014ok", "'stop' - 'now'-ok"},
      {"a|b\u2192c\x1D" "d", "a b c d"},
      {"  Many \t\u00a0 spaces\u3000here \n", "many spaces here"},
      {"\u0130STANBUL \u039F\u0394\u039F\u03A3", "i\u0307stanbul \u03BF\u03B4\u03BF\u03C2"},  // full lower case, final sigma
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_for_match(c.text), c.normal) << c.text;
}

// An empty list still writes the member, as [], so a reader can rely on its presence, and it goes
// after the members already there.
TEST(WriteRewrites, AddsTheMemberInOrder) {
  OrderedJson object = OrderedJson::object();
  object["first"] = 1;
  write_rewrites(object, {});
  EXPECT_EQ(write_json(object), R"({"first":1,"rewritten":[]})");
  OrderedJson only = OrderedJson::object();
  write_rewrites(only, {{"a \"b\"", "c", "why"}, {"d", "e", "f"}});
  EXPECT_EQ(write_json(only),
            R"({"rewritten":[{"original":"a \"b\"","rewritten":"c","reason":"why"},{"original":"d","rewritten":"e","reason":"f"}]})");
}

}  // namespace
}  // namespace palisor::prompts
