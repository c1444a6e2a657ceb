// The PCRE2 wrapper: Unicode semantics of the fixed patterns, capture templates, iteration, the
// match limit, and the pattern texts kept verbatim.
#include "prompts/pattern.hpp"
#include "prompts/validation_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace palisor::prompts {
namespace {

// Group 0 is the whole match. The same text that was searched is handed to group again, and each
// match is copied into its own string.
std::vector<std::string> all_matches(const Pattern& pattern, std::string_view text) {
  auto found = pattern.find_all(text);
  EXPECT_TRUE(found.has_value());
  std::vector<std::string> texts;
  for (const auto& match : *found) texts.emplace_back(match.group(text, 0));
  return texts;
}

// A point stays with its digits, so "2.5" is one match and "7." keeps its trailing point.
TEST(Pattern, HasUnicodeDigitsBoundariesAndCaseFolding) {
  // \d takes any decimal digit; \b sees letters outside ASCII as word characters.
  EXPECT_EQ(all_matches(patterns::number(), "3 cats, \u0663\u0664 dogs, 2.5 h, 7."),
            (std::vector<std::string>{"3", "\u0663\u0664", "2.5", "7."}));
  EXPECT_FALSE(*patterns::causal().is_match("\u00e9because"));  // no boundary between é and b
  EXPECT_TRUE(*patterns::causal().is_match("BECAUSE of it"));
  EXPECT_TRUE(*patterns::emotional().is_match("He Was UPSET"));
  // (?i) folds beyond ASCII: the Kelvin sign folds to k.
  EXPECT_TRUE(*Pattern("(?i)\\bkick\\b").is_match("\u212Aick"));
  // \u{2014} names the em dash.
  auto stamp = patterns::entry_stamp_prefix().find("2:15 \u2014 he threw");
  // The outer value says the search ran, the inner one that it matched; the end is read only when
  // both hold.
  ASSERT_TRUE(stamp && *stamp);
  // The end is a byte offset: five bytes for "2:15 ", three for the dash and one for the space
  // make 9.
  EXPECT_EQ((*stamp)->end, std::string("2:15 \u2014 ").size());
  EXPECT_FALSE(*patterns::entry_stamp_prefix().find("at 2:15 \u2014 he threw"));  // anchored at the start
}

TEST(Pattern, ReplacesWithGroupTemplatesAndIteratesEmptyMatches) {
  EXPECT_EQ(*patterns::confirms().replace_all("It confirms a pattern; confirms presence.", "is consistent with $1$2"),
            "It is consistent with a pattern; is consistent with presence.");
  // A group that took no part, or that the pattern lacks, is replaced by nothing: "y" gives "[|]"
  // and "xy" gives "[x|]".
  EXPECT_EQ(*Pattern("(x)?y").replace_all("y xy", "[$1|$2]"), "[|] [x|]");
  // The empty match is found at four places, and the step between them is a whole code point, so
  // the two bytes of é stay together.
  EXPECT_EQ(*Pattern("z*").replace_all("a\u00e9b", "-"), "-a-\u00e9-b-");
  EXPECT_EQ(*Pattern("").replace_all("", "-"), "-");
}

TEST(Pattern, StopsARunawayMatchAtTheLimit) {
  // The inner and outer repeats can share out 40 letters in 2^39 ways, and the final b makes the
  // end anchor fail for each.
  const Pattern nested("(a+)+$");
  const std::string hostile = std::string(40, 'a') + "b";
  auto found = nested.find(hostile);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text, "match limit exceeded");
  EXPECT_EQ(nested.is_match(hostile).error(), found.error());
  EXPECT_FALSE(nested.replace_all(hostile, "x").has_value());
  // Without the b the first greedy attempt succeeds, so length alone does not reach the limit.
  EXPECT_TRUE(*nested.is_match(std::string(40, 'a')));
}

TEST(Pattern, RefusesIllFormedTextAndBadSources) {
  EXPECT_FALSE(patterns::causal().is_match("\xff because").has_value());
  EXPECT_THROW(Pattern("(unclosed"), std::logic_error);
}

TEST(Pattern, KeepsThePatternTextsVerbatim) {
  EXPECT_EQ(patterns::emotional_attribution().source().size(), 95u);
  EXPECT_EQ(patterns::proximity().source().size(), 73u);
  EXPECT_EQ(patterns::overgeneralization().source().size(), 85u);
  EXPECT_EQ(patterns::clock_proximity().source().size(), 293u);
  EXPECT_EQ(patterns::clock_minute().source().size(), 17u);
  EXPECT_EQ(patterns::entry_stamp_prefix().source().size(), 24u);
  EXPECT_EQ(patterns::intent_verb().source().size(), 52u);
}

TEST(Pattern, IsSharedByThreadsFromItsFirstUse) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector never grows while they run, so the
  // counts need no lock.
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&hits, t] {
      for (int i = 0; i < 200; ++i) hits[t] += *patterns::intent_verb().is_match("He refused the task") ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(hits, std::vector<int>(8, 200));
}

}  // namespace
}  // namespace palisor::prompts
