// The shared text helpers, each against its table of cases: words, escaping and cleaning, the
// student label, number texts, clock times and ranges, clock reading, month dates, JSON items and
// activity segments.
#include "prompt_library/activity_segments.hpp"
#include "prompt_library/clock_and_dates.hpp"
#include "prompt_library/escaping.hpp"
#include "prompt_library/json_items.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/words.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace palisor::prompt_library {
namespace {

using ai_inputs::ActivityLogEntry;
using ai_inputs::ActivitySetEntry;

// The words are compared as string views, so each match is by content. A failure prints both lists
// whole.
TEST(TextHelpers, WordsSplitAtUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  // A run of white space counts as one separator, and white space at either end adds no empty
  // word: the two spaces at the front and the double newline leave exactly three words.
  EXPECT_EQ(collect_split("  one\ttwo\n\nthree "), (Words{"one", "two", "three"}));
  // No-break space, en quad, line separator, narrow no-break space, ideographic space, NEL.
  EXPECT_EQ(collect_split("a\u00a0b\u2000c\u2028d\u202fe\u3000f\u0085g"), (Words{"a", "b", "c", "d", "e", "f", "g"}));
  // Zero-width space and word joiner are not White_Space.
  EXPECT_EQ(collect_split("a\u200bb\u2060c"), (Words{"a\u200bb\u2060c"}));
  // Input made only of white space gives an empty list, just as empty input does, and not a list
  // holding one empty word.
  EXPECT_EQ(collect_split(" \u00a0\u3000 "), Words{});
  EXPECT_EQ(collect_split(""), Words{});
  // Unicode spaces go from both ends, while the spaces inside the text stay.
  EXPECT_EQ(trim_white_space("\u00a0 caf\u00e9 au lait\u2003"), "caf\u00e9 au lait");
  // Only ASCII white space is trimmed here. From the right, the newline and the space go, then the
  // no-break space stops the trim, so the ordinary space before it is kept as well.
  EXPECT_EQ(trim_ascii_space(" \t\v\f\r\n x \u00a0 \n"), "x \u00a0");
}

// Each row runs one input through both functions. escape_xml replaces the five XML characters and
// leaves spacing and symbols alone. clean_prompt_text escapes too, but also drops pipes and
// arrows, turns an em dash into a hyphen, collapses white space and trims the ends. Neither
// recognises text that is already escaped: "&lt;" becomes "&amp;lt;", so running a text through
// twice changes it.
TEST(TextHelpers, EscapingAndCleaning) {
  // The row with the control characters is written as split literals because a hex escape takes in
  // every hex digit that follows: "\x1cb" would be read as one escape instead of \x1c and the
  // letter b.
  const struct {
    std::string_view input;
    std::string escaped;
    std::string cleaned;
  } cases[] = {
      {"A & B <x>", "A &amp; B &lt;x&gt;", "A &amp; B &lt;x&gt;"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"say \"hi\" 'you'", "say &quot;hi&quot; &apos;you&apos;", "say &quot;hi&quot; &apos;you&apos;"},
      {"  Hit | kicked\tpeer \u2014 twice \u2192  ", "  Hit | kicked\tpeer \u2014 twice \u2192  ", "Hit kicked peer - twice"},
      {"a\x1c" "b\x1d" "c\x1e" "d\x1f" "e", "a\x1c" "b\x1d" "c\x1e" "d\x1f" "e", "a b c d e"},
      {"line one\nline two", "line one\nline two", "line one line two"},
      {" \t\r\n ", " \t\r\n ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_xml(c.input), c.escaped) << c.input;
    EXPECT_EQ(clean_prompt_text(c.input), c.cleaned) << c.input;
  }
  // Unlike clean_prompt_text, this turns double quotes into &apos; and keeps the em dash. The pipe
  // and the arrow are still dropped and the gaps they leave collapsed.
  EXPECT_EQ(clean_quoted_text("say \"no\" \u2014 | now \u2192"), "say &apos;no&apos; \u2014 now");
}

// Pronouns are trimmed of ASCII white space, and when nothing is left the parentheses go too. A
// no-break space is not ASCII, so it counts as content and gets its parentheses. The name is
// escaped but never trimmed, which is why " Sam " keeps its spaces.
TEST(TextHelpers, StudentLabel) {
  const struct {
    std::string_view name;
    std::optional<std::string> pronouns;
    std::string label;
  } cases[] = {
      {"Sam", "they/them", "Sam (they/them)"},
      {"Sam", " \t they/them \n", "Sam (they/them)"},
      {"Sam", "   ", "Sam"},
      {"Sam", "", "Sam"},
      {"Sam", std::nullopt, "Sam"},
      {" Sam ", std::nullopt, " Sam "},
      {"Sam", "\u00a0", "Sam (\u00a0)"},
      {"O'Neil <b>", "he & him", "O&apos;Neil &lt;b&gt; (he &amp; him)"},
  };
  for (const auto& c : cases) EXPECT_EQ(student_label(c.name, c.pronouns), c.label) << c.name;
  EXPECT_EQ(escaped_student_label("Sam", "she/her"), "Sam (she/her)");
}

TEST(TextHelpers, NumberTexts) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // "under 1" is for positive values that would round to 0: 0.49 gets it, while 0.5 rounds to "1"
  // and exact zero stays "0". A small negative such as -0.2 gives "0" with no minus sign. NaN
  // becomes 0, and values outside int64 stop at its limits.
  const struct {
    double value;
    std::string phrase;
  } phrases[] = {{0.49, "under 1"}, {0.5, "1"}, {0.0, "0"}, {-0.2, "0"}, {2.5, "3"}, {-0.7, "-1"},
                 {37.5, "38"},      {kNaN, "0"}, {1e300, "9223372036854775807"}, {-kInf, "-9223372036854775808"}};
  for (const auto& c : phrases) EXPECT_EQ(whole_or_under_one(c.value), c.phrase) << c.value;

  EXPECT_EQ(truncate_to_i64(3.9), 3);
  EXPECT_EQ(truncate_to_i64(-3.9), -3);
  EXPECT_EQ(truncate_to_i64(kNaN), 0);
  // This double is 2^63, one more than the int64 maximum. Casting it directly would be undefined
  // behaviour in C++, so the limit has to be checked before the cast. -2^63 on the next line is
  // exactly the minimum and fits.
  EXPECT_EQ(truncate_to_i64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(truncate_to_i64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  // Unsigned results have 0 as their floor, so negative input gives 0 instead of wrapping to a
  // huge number.
  EXPECT_EQ(truncate_to_u64(-5.0), 0u);
  EXPECT_EQ(truncate_to_u64(1e20), std::numeric_limits<std::uint64_t>::max());
  // 89 / 60 is about 1.48 and rounds down to 1; 1.5 is the first value that reaches 2.
  EXPECT_EQ(round_to_u64(89.0 / 60.0), 1u);
  EXPECT_EQ(round_to_u64(1.5), 2u);
  EXPECT_EQ(round_to_u64(-1.5), 0u);
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::min(), -1), std::numeric_limits<std::int64_t>::min());

  EXPECT_EQ(format_one_decimal(2.0), "2.0");
  EXPECT_EQ(format_one_decimal(0.26), "0.3");
  EXPECT_EQ(format_one_decimal(0.25), "0.2");  // an exact tie goes to the even digit
  EXPECT_EQ(format_one_decimal(0.35), "0.3");  // 0.35 is stored just below the tie
  // Whole values are written without a decimal point, and large ones in full digits without an
  // exponent. Fractions use the short form, so 0.1 does not show its binary error.
  EXPECT_EQ(format_plain_float(-2.0), "-2");
  EXPECT_EQ(format_plain_float(-0.5), "-0.5");
  EXPECT_EQ(format_plain_float(-1e20), "-100000000000000000000");
  EXPECT_EQ(format_plain_float(0.1), "0.1");
}

TEST(TextHelpers, ClockTimesAndRanges) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    // Both are seconds and are added before the day is taken off: 32400 + 330 = 32730, which is
    // 9:05:30. A negative sum wraps to the day before, so -60 becomes 86340, or 11:59 PM; a plain
    // C++ remainder would stay negative.
    std::int64_t base, offset;
    // Drops the seconds without rounding: 46800 + 59 still shows 1:00. When false, seconds appear
    // only if they are not zero.
    bool minutes_only;
    ClockTime time;
  } times[] = {
      {32400, 330, false, {"9:05:30", "AM"}}, {32400, 330, true, {"9:05", "AM"}},
      {43200, 0, false, {"12:00", "PM"}},     {0, 0, false, {"12:00", "AM"}},
      {0, -60, false, {"11:59", "PM"}},       {0, -1, false, {"11:59:59", "PM"}},
      {86400 * 3 + 3600, 0, false, {"1:00", "AM"}}, {46800, 59, true, {"1:00", "PM"}},
      // The sum saturates instead of overflowing: int64 max is 15:30:07 on the clock.
      {kMax, 1000, false, {"3:30:07", "PM"}},
  };
  for (const auto& c : times) {
    EXPECT_EQ(format_clock_time(c.base, c.offset, c.minutes_only), c.time) << c.base << "+" << c.offset;
  }
  // The arguments are the base, the start offset and the end offset. 32400 + 2700 = 35100 is 9:45
  // AM; both ends are in the morning, so AM is written once, at the end.
  EXPECT_EQ(format_clock_range(32400, 0, 2700, false), "(9:00 to 9:45 AM)");
  EXPECT_EQ(format_clock_range(42600, 0, 1200, false), "(11:50 AM to 12:10 PM)");
  EXPECT_EQ(format_clock_range(32400, 330, 330, true), "(9:05 to 9:05 AM)");  // always a range
  EXPECT_EQ(format_clock_range(32400, 5, 65, false), "(9:00:05 to 9:01:05 AM)");
  // 82800 + 7200 = 90000 runs past midnight and wraps to 3600, or 1:00 AM. Nothing in the text
  // marks the new day.
  EXPECT_EQ(format_clock_range(82800, 0, 7200, true), "(11:00 PM to 1:00 AM)");
}

// Hours are taken modulo 12, as the text carries no AM or PM: 12:30 is 1800, and -1:00 is hour 11,
// or 39600. Signs are accepted and minutes may pass 59. Two pieces are required, a third is read
// as seconds, and further ones are ignored even if unreadable. Spaces, empty pieces and overflow
// give nullopt.
TEST(TextHelpers, ClockTextsRead) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"9:05", 32700},       {"12:00", 0},          {"12:30", 1800},      {"9:05:07", 32707},
      {"1:02:03:04", 3723},  {"1:02:03:x", 3723},   {"+9:-5", 32100},     {"-1:00", 39600},
      {"0:90", 5400},        {"905", std::nullopt}, {"9:", std::nullopt}, {"9:05:", std::nullopt},
      {" 9:05", std::nullopt}, {"9 :05", std::nullopt}, {"-:05", std::nullopt}, {"9:0x5", std::nullopt},
      {"1:9223372036854775807", std::nullopt},            // minutes × 60 does not fit
      {"0:0:9223372036854775807", 9223372036854775807},   // fits exactly
      {"1:0:9223372036854775807", std::nullopt},          // the sum does not fit
      {"99999999999999999999:00", std::nullopt},          // a piece beyond int64
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clock_seconds(c.text), c.seconds) << c.text;
  // The result is in seconds: hour 12 counts as 0, and 5 minutes make 300.
  EXPECT_EQ(parse_clock_minutes("12:05"), 300);
}

// The two formatters part ways on odd input. The full form keeps the day's text, as in "5x", and
// returns the date unchanged when the month is out of range or the day is 00. The short form
// always settles on a month and day: month 13 becomes December, 00 or an empty month January, and
// an unreadable day 1. Without exactly three pieces between dashes, both return the input.
TEST(TextHelpers, MonthDates) {
  const struct {
    std::string_view date;
    std::string full;
    std::string shortened;
  } cases[] = {
      {"2024-03-05", "March 5, 2024", "March 5"},
      {"2024-3-5", "March 5, 2024", "March 5"},
      {"2024-+12-31", "December 31, 2024", "December 31"},
      {"2024-03-5x", "March 5x, 2024", "March 1"},
      {"2024-03-00", "2024-03-00", "March 0"},
      {"2024-13-01", "2024-13-01", "December 1"},
      {"2024-00-xx", "2024-00-xx", "January 1"},
      {"2024-15-31", "2024-15-31", "December 31"},
      {"2024--05", "2024--05", "January 5"},
      {"2024/03/05", "2024/03/05", "2024/03/05"},
      {"2024-03-05-1", "2024-03-05-1", "2024-03-05-1"},
      {"2024-03-05T10:00", "March 5T10:00, 2024", "March 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_month_date(c.date), c.full) << c.date;
    EXPECT_EQ(format_month_date_short(c.date), c.shortened) << c.date;
  }
}

TEST(TextHelpers, JsonItems) {
  // Object items are found by the index written as a decimal key, so 2 finds "2" and not "02", and
  // 10 finds "10" whatever its position.
  const Json object = Json::parse(R"({"2": 5, "02": 6, "10": 7})");
  // Stops the test here if the item is missing, since the next line dereferences the pointer.
  ASSERT_NE(json_item_at(object, 2), nullptr);
  EXPECT_EQ(*json_item_at(object, 2), 5);
  EXPECT_EQ(*json_item_at(object, 10), 7);
  EXPECT_EQ(json_item_at(object, 1), nullptr);
  const Json array = Json::parse("[true]");
  EXPECT_EQ(*json_item_at(array, 0), true);
  EXPECT_EQ(json_item_at(array, 1), nullptr);
  // A value that is neither object nor array has no items: the answer is a null pointer, not an
  // exception.
  EXPECT_EQ(json_item_at(Json(3), 0), nullptr);
  EXPECT_EQ(json_item_at(Json(nullptr), 0), nullptr);
}

// The wall times default to absent, so entries made with four arguments exercise the fallback to
// the plain start and end.
ActivityLogEntry log_entry(std::string activity, std::optional<std::string> text, std::optional<double> start,
                           std::optional<double> end, std::optional<double> start_wall = std::nullopt,
                           std::optional<double> end_wall = std::nullopt) {
  return {std::move(activity), std::move(text), start, end, start_wall, end_wall};
}

// The label comes from the first set entry with the same id: its description, or its name if that
// is empty, or the id if both are missing. The logged text counts only for "other" and for ids
// outside the set, trimmed of Unicode white space. With no id and a blank text, the label is
// "activity".
TEST(TextHelpers, ActivitySegmentsLabelAndTime) {
  const std::vector<ActivitySetEntry> set = {
      {"circle", "Circle", std::nullopt, "Circle time on the rug"},
      {"math", "Math", "M", ""},
      {"bare", std::nullopt, std::nullopt, std::nullopt},
      {"other", "Other", std::nullopt, "Something else"},
      {"circle", "Second", std::nullopt, "Never used"},
  };
  const auto segments = activity_segments(
      std::vector<ActivityLogEntry>{
          log_entry("circle", std::nullopt, 0.0, 300.9, 10.2, 310.7),
          log_entry("math", " ignored ", 300.0, 600.0),
          log_entry("bare", std::nullopt, 600.0, 700.0),
          log_entry("other", "\u00a0 recess \t", 700.0, 800.0),
          log_entry("other", "  ", 800.0, 900.0),
          log_entry("gym", "  Gym class ", 900.0, 950.0),
          log_entry("", " ", 950.0, 960.0),
          log_entry("art", std::nullopt, 960.0, std::nullopt),  // no end: skipped
          log_entry("late", std::nullopt, -1e300, 1e300),
      },
      set);
  // Times are cut to whole seconds, so 300.9 gives 300 and 310.7 gives 310. The last two numbers
  // are the wall times, or the plain times again where none were logged. Huge values stop at the
  // int64 limits.
  const std::vector<ActivitySegment> expected = {
      {"Circle time on the rug", 0, 300, 10, 310},
      {"Math", 300, 600, 300, 600},
      {"bare", 600, 700, 600, 700},
      {"recess", 700, 800, 700, 800},
      {"Something else", 800, 900, 800, 900},
      {"Gym class", 900, 950, 900, 950},
      {"activity", 950, 960, 950, 960},
      {"late", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
  };
  EXPECT_EQ(segments, expected);
}

// Entries without an end are dropped before counting, so the second call has two entries but one
// usable span, and the result is empty.
TEST(TextHelpers, ActivitySegmentsNeedTwoSpans) {
  EXPECT_TRUE(activity_segments(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(activity_segments(std::vector<ActivityLogEntry>{log_entry("a", std::nullopt, 0.0, 10.0),
                                                              log_entry("b", std::nullopt, 10.0, std::nullopt)},
                                std::nullopt)
                  .empty());
  const auto two = activity_segments(
      std::vector<ActivityLogEntry>{log_entry("other", " ", 0.0, 10.0), log_entry("b", std::nullopt, 10.0, 20.0)},
      std::nullopt);
  ASSERT_EQ(two.size(), 2u);
  // With a blank text and no set to look in, "other" falls back to its own id.
  EXPECT_EQ(two[0].label, "other");
}

}  // namespace
}  // namespace palisor::prompt_library
