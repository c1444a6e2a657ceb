// validate_prose over small records: every flag reason with its sentence, span and class; the
// start time read from the observation's clock range; clock texts the record backs; and prose
// built to be hard to split or scan.
#include "ai_inputs/validation_inputs.hpp"
#include "core/json.hpp"
#include "prompts/prose_sentences.hpp"
#include "prompts/validate_prose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace palisor::prompts {
namespace {

// The "flags" of the result for the input (a JSON object text), or the failure text.
std::string flags_of(const std::string& input) {
  auto read = ai_inputs::read_input<ai_inputs::ValidateProseInput>(Json::parse(input));
  if (!read) return "unreadable: " + read.error();
  auto result = validate_prose(std::move(*read));
  if (!result) return "failed: " + result.error();
  return write_json(prose_validation_json(*result)["flags"]);
}

std::string flag(int sentence, const std::string& span, const std::string& kind, const std::string& reason) {
  return R"({"sentenceIndex":)" + std::to_string(sentence) + R"(,"span":")" + span + R"(","class":")" + kind +
         R"(","severity":"block","reason":")" + reason + R"("})";
}

std::string number(int sentence, const std::string& span, const std::string& key) {
  return flag(sentence, span, "number", "Number " + key + " not found in the observation record");
}

std::string unmatched(int sentence, const std::string& clock) {
  return flag(sentence, clock, "clock", "Clock reference " + clock + " does not match any entry's timestamp");
}

std::string flags(std::initializer_list<std::string> list) {
  std::string out = "[";
  for (const std::string& item : list) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

struct ProseCase {
  std::string input;
  std::string expected;
};

TEST(ValidateProse, FlagsWhatTheRecordDoesNotBack) {
  const std::string nine = R"("observationTime":"9:00 to 9:30 AM")";
  const std::vector<ProseCase> cases = {
      {R"({"prose":""})", "[]"},
      // Elapsed minutes: exact, floor, nearest and ceiling all count.
      {R"({"prose":"The session lasted 30 minutes.","resolvedElapsedSec":1800})", "[]"},
      {R"({"prose":"The session lasted 30 minutes.","resolvedElapsedSec":1790})", "[]"},
      {R"({"prose":"The session lasted 30 minutes.","resolvedElapsedSec":1740})", flags({number(0, "30", "30")})},
      // Seconds: one clock flag, and the masked digits give no number flags.
      {R"({"prose":"At 9:05:40 the student stood."})",
       flags({flag(0, "9:05:40", "clock", "Clock time 9:05:40 includes seconds; give clock times to the minute")})},
      // Entry clock times from the start, elapsed stamps, unmatched references.
      {"{" + nine + R"(,"prose":"At 9:05 he stood.","narrativeEntries":[{"elapsed":300,"text":"stood"}]})", "[]"},
      {"{" + nine + R"(,"prose":"At 0:05 he sat.","narrativeEntries":[{"elapsed":5,"text":"sat"}]})",
       flags({flag(0, "0:05", "clock", "Elapsed-time stamp 0:05; give the clock time to the minute or an order word")})},
      {"{" + nine + R"(,"prose":"At 0:05 he sat.","narrativeEntries":[{"elapsed":300,"text":"sat"}]})",
       flags({unmatched(0, "0:05")})},
      // The wall offset wins over the elapsed one, for clock times and for stamps.
      {"{" + nine + R"(,"prose":"At 9:10 he sat.","narrativeEntries":[{"elapsed":5,"wallSec":600,"text":"sat"}]})", "[]"},
      {"{" + nine + R"(,"prose":"At 0:05 he sat.","narrativeEntries":[{"elapsed":5,"wallSec":600,"text":"sat"}]})",
       flags({unmatched(0, "0:05")})},
      // Morning start placed from the end and the observed time: the entry at 600 s is 12:00.
      {R"({"observationTime":"11:50 to 12:20 PM","resolvedElapsedSec":1800,"prose":"By 12:00 it ended.",)"
       R"("narrativeEntries":[{"elapsed":600,"text":"ended"}]})", "[]"},
      // No upper-case day half after the end: no start, so no entry clock times.
      {R"({"observationTime":"9:00 to 9:30am","prose":"At 9:05 he stood.","narrativeEntries":[{"elapsed":300,"text":"x"}]})",
       flags({unmatched(0, "9:05")})},
      {R"({"observationTime":"9:00 to 9:30","prose":"At 9:05 he stood.","narrativeEntries":[{"elapsed":300,"text":"x"}]})",
       flags({unmatched(0, "9:05")})},
      // The clock texts of the observation time itself back a reference, with or without a start.
      {R"({"observationTime":"9:00 to 9:30am","prose":"At 9:00 he came."})", "[]"},
      // Offsets before midnight wrap back into the day: -30 s and -60 s are both 11:59.
      {R"({"observationTime":"12:00 to 12:30 AM","prose":"At 11:59 he came.","narrativeEntries":[{"elapsed":-30,"text":"x"}]})", "[]"},
      {R"({"observationTime":"12:00 to 12:30 AM","prose":"At 11:59 he came.","narrativeEntries":[{"elapsed":-60,"text":"x"}]})", "[]"},
      // An absurd elapsed time is clamped, never converted out of range: the start keeps its half-day.
      {"{" + nine + R"(,"resolvedElapsedSec":1e300,"prose":"At 9:05 he left.","narrativeEntries":[{"elapsed":1e300,"text":"x"},{"elapsed":300,"text":"y"}]})",
       "[]"},
      // A point between digits ends nothing; a number is known by its key (7, 7.0 and 7. alike).
      {R"({"prose":"The score was 3.5 points.","sessionNotes":"scored 3.5"})", "[]"},
      {R"({"prose":"The score was 3.5 points."})", flags({number(0, "3.5", "3.5")})},
      {R"({"prose":"He scored 7.0 and 7. today, then 8.0.","narrativeStats":{"totalEntries":7}})",
       flags({number(1, "8.0", "8")})},
      // Quotes keep a sentence open (a number's span takes the point after it, its key does not); the closing quote after a point ends it.
      {R"({"prose":"He said \"Stop 1. Now 2.\" and left 3. Then 4."})",
       flags({number(0, "1.", "1"), number(0, "2.", "2"), number(1, "3.", "3"), number(2, "4.", "4")})},
      {R"({"prose":"e.g. the child left 2 times."})", flags({number(1, "2", "2")})},
      {R"({"prose":"Room 12 was loud."})", flags({number(0, "12", "12")})},
      // A digit right after a clock text: no clock, its digits are numbers.
      {R"({"prose":"At 10:305 he left."})", flags({number(0, "10", "10"), number(0, "305", "305")})},
      {R"({"prose":"At 9:05:405 he left."})",
       flags({number(0, "9", "9"), number(0, "05", "5"), number(0, "405", "405")})},
      // Within a sentence the clock flags come before the number flags.
      {R"({"prose":"Then 6 peers came at 10:15. At 2:00 it ended."})",
       flags({unmatched(0, "10:15"), number(0, "6", "6"), unmatched(1, "2:00")})},
  };
  for (const ProseCase& c : cases) EXPECT_EQ(flags_of(c.input), c.expected) << c.input;
}

TEST(ValidateProse, RecordTextsBackClockTimesAndNumbers) {
  const std::vector<ProseCase> cases = {
      // Entry texts and notes: as written, hours and minutes, and the nearest minute.
      {R"({"prose":"At 9:05 and 9:06 it rang; 9:05:40 too.","narrativeEntries":[{"text":"bell at 9:05:40"}]})",
       flags({flag(0, "9:05:40", "clock", "Clock time 9:05:40 includes seconds; give clock times to the minute")})},
      {R"({"prose":"At 9:06 it rang.","sessionNotes":"bell at 9:05:40"})", "[]"},
      // The observation time gives no minute forms.
      {R"({"prose":"At 9:06 it rang.","observationTime":"9:05:40 to 9:30 AM"})", flags({unmatched(0, "9:06")})},
      {R"({"prose":"At 9:05 it rang.","observationTime":"9:05:40 to 9:30 AM"})", "[]"},
      // Numbers of entry texts, the date and tag counts.
      {R"({"prose":"He left 4 times on May 6.","narrativeEntries":[{"text":"left 4 times"}],"observationDate":"May 6, 2024"})", "[]"},
      {R"({"prose":"He left 5 times.","narrativeStats":{"tagCounts":{"left":5}}})", "[]"},
  };
  for (const ProseCase& c : cases) EXPECT_EQ(flags_of(c.input), c.expected) << c.input;
}

TEST(ValidateProse, ActivitySegmentsCountOnlyWithAStart) {
  const std::string log =
      R"("activityLog":[{"activity":"rd","startElapsed":0,"endElapsed":600},{"activity":"mt","startElapsed":600,"endElapsed":1200}],)"
      R"("activitySet":[{"id":"rd","label":"Reading group 3"},{"id":"mt","label":"Math"}])";
  const std::string prose = R"("prose":"At 9:10 group 3 began.")";
  EXPECT_EQ(flags_of("{" + log + "," + prose + R"(,"observationTime":"9:00 to 9:20 AM"})"), "[]");
  EXPECT_EQ(flags_of("{" + log + "," + prose + R"(,"observationTime":"9:00 to 9:20"})"),
            flags({unmatched(0, "9:10"), number(0, "3", "3")}));
}

TEST(ValidateProse, ResultKeepsTheProseAndAnEmptyRewriteList) {
  auto read = ai_inputs::read_input<ai_inputs::ValidateProseInput>(Json::parse(R"({"prose":"Room 12."})"));
  ASSERT_TRUE(read);
  auto result = validate_prose(std::move(*read));
  ASSERT_TRUE(result);
  EXPECT_EQ(write_json(prose_validation_json(*result)),
            R"({"prose":"Room 12.","flags":[{"sentenceIndex":0,"span":"12.","class":"number","severity":"block",)"
            R"("reason":"Number 12 not found in the observation record"}],"rewritten":[]})");
}

TEST(ObservationStart, ReadsTheClockRange) {
  struct Case {
    std::string time;
    std::optional<double> elapsed;
    std::optional<std::int64_t> start;
  };
  const std::vector<Case> cases = {
      {"9:00 to 9:30 AM", std::nullopt, 32400},
      {"11:50 to 12:20 PM", 1800, 42600},   // nearest half to 12:20 PM minus 30 minutes: morning
      {"11:50 to 12:20 PM", 90000, -43800},  // a day and more before the end: the day before
      {"9:00 PM to 9:30 PM", std::nullopt, 75600},
      {"9:00 AM to 9:30 PM", std::nullopt, 32400},
      {"2:00 to 3:00 PM", std::nullopt, 50400},
      {"9:00  to 9:30 AM", std::nullopt, 32400},
      {"9:00 to 9:30am", std::nullopt, std::nullopt},
      {"9:00 to 9:30", std::nullopt, std::nullopt},
      {"9:00 to 9:30 am", std::nullopt, std::nullopt},
      {"9:00-9:30 AM", std::nullopt, std::nullopt},
      {"nine to 9:30 AM", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(observation_start(c.time, c.elapsed), c.start) << c.time;
  // Elapsed seconds out of every integer range are clamped, never converted: the start stays
  // in its half-day.
  for (double elapsed : {1e300, -1e300, std::numeric_limits<double>::infinity(), std::nan("")}) {
    const auto start = observation_start("9:00 to 9:30", elapsed);
    EXPECT_FALSE(start);
    const auto placed = observation_start("9:00 to 9:30 AM", elapsed);
    ASSERT_TRUE(placed) << elapsed;
    EXPECT_EQ(((*placed % 43200) + 43200) % 43200, 32400) << elapsed;
  }
}

TEST(SplitSentences, GiveTheProseBackByteForByte) {
  struct Case {
    std::string prose;
    std::vector<std::string> sentences;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {"   "}},
      {"No end here", {"No end here"}},
      {"One. Two!  Three?", {"One. ", "Two!  ", "Three?"}},
      {"He said \"Stop. Now.\" and left.", {"He said \"Stop. Now.\" ", "and left."}},
      {"\xE2\x80\x9CStop. Now.\xE2\x80\x9D Then.", {"\xE2\x80\x9CStop. Now.\xE2\x80\x9D ", "Then."}},
      {"It ended (finally.) Next.", {"It ended (finally.) ", "Next."}},
      {"Wait\xE2\x80\xA6 then. Go.", {"Wait\xE2\x80\xA6 then. ", "Go."}},
      {"One.\xE2\x80\xA8Two.", {"One.\xE2\x80\xA8", "Two."}},
      {"One.\xC2\xA0Two.", {"One.\xC2\xA0", "Two."}},
      {"Score 3.5 now. Done.", {"Score 3.5 now. ", "Done."}},
      {"e.g. the child", {"e.g. ", "the child"}},
      {"A \"quote. never closed. Really.", {"A \"quote. never closed. Really."}},
      {"\"Hi.\"x is odd. Next.", {"\"Hi.\"x is odd. ", "Next."}},
      {"End.\n\n", {"End.\n\n"}},
  };
  for (const Case& c : cases) {
    const auto sentences = split_sentences(c.prose);
    EXPECT_EQ(std::vector<std::string>(sentences.begin(), sentences.end()), c.sentences) << c.prose;
    std::string joined;
    for (std::string_view sentence : sentences) joined += sentence;
    EXPECT_EQ(joined, c.prose) << c.prose;
  }
}

// The sentence rule read literally, one terminator at a time, over prose made of these pieces
// (each one code point): the splitter must cut every such prose where this reading does.
const std::vector<std::string_view>& sentence_pieces() {
  static const std::vector<std::string_view> pieces = {"a", "1", ".", "!", "\"", "'", " ", "\u201C", "\u201D"};
  return pieces;
}

std::vector<std::string> sentences_read_literally(const std::vector<std::size_t>& prose) {
  auto piece = [&](std::size_t i) { return sentence_pieces()[prose[i]]; };
  auto terminator = [](std::string_view p) { return p == "." || p == "!"; };
  auto closing = [](std::string_view p) { return p == "." || p == "!" || p == "\"" || p == "'" || p == "\u201D"; };
  auto digit = [](std::string_view p) { return p == "1"; };
  auto space = [](std::string_view p) { return p == " "; };
  auto read = [](std::string_view p, bool& quoted, bool& curly) {
    if (p == "\"") quoted = !quoted;
    if (p == "\u201C") curly = true;
    if (p == "\u201D") curly = false;
  };
  std::vector<std::string> sentences;
  const std::size_t n = prose.size();
  std::size_t start = 0;
  std::size_t at = 0;
  bool quoted = false;
  bool curly = false;
  auto text = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += piece(i);
    return out;
  };
  while (at < n) {
    if (!terminator(piece(at))) {
      read(piece(at), quoted, curly);
      ++at;
      continue;
    }
    if (piece(at) == "." && at > 0 && at + 1 < n && digit(piece(at - 1)) && digit(piece(at + 1))) {
      ++at;
      continue;
    }
    bool run_quoted = quoted;
    bool run_curly = curly;
    std::size_t end = at + 1;
    while (end < n && closing(piece(end))) read(piece(end++), run_quoted, run_curly);
    if (run_quoted || run_curly || !(end == n || space(piece(end)))) {
      ++at;
      continue;
    }
    while (end < n && space(piece(end))) ++end;
    sentences.push_back(text(start, end));
    start = at = end;
    quoted = curly = false;
  }
  if (start < n) sentences.push_back(text(start, n));
  return sentences;
}

TEST(SplitSentences, CutEveryShortProseWhereTheRuleReadLiterallyDoes) {
  auto check = [](const std::vector<std::size_t>& tokens) {
    std::string prose;
    for (std::size_t t : tokens) prose += sentence_pieces()[t];
    const auto sentences = split_sentences(prose);
    ASSERT_EQ(std::vector<std::string>(sentences.begin(), sentences.end()), sentences_read_literally(tokens)) << prose;
  };
  const std::size_t kinds = sentence_pieces().size();
  // Every prose of up to six pieces, then longer ones drawn with a fixed seed.
  for (std::size_t length = 0; length <= 6; ++length) {
    std::vector<std::size_t> tokens(length, 0);
    while (true) {
      check(tokens);
      std::size_t i = 0;
      while (i < length && ++tokens[i] == kinds) tokens[i++] = 0;
      if (i == length) break;
    }
  }
  unsigned state = 7;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::size_t> tokens(4 + round % 17);
    for (std::size_t& t : tokens) {
      state = state * 1103515245u + 12345u;
      t = (state >> 16) % kinds;
    }
    check(tokens);
  }
}

TEST(ValidateProse, HostileProseFinishesWithinTheMatchLimit) {
  // A megabyte of digits, colons, points and straight and curly quotes, few white spaces.
  const std::string pieces[] = {"1", "12", ":", "0", ".", "\"", "\xE2\x80\x9C", "\xE2\x80\x9D", "9:05:4", "3.", " "};
  std::string prose;
  unsigned state = 12345;
  while (prose.size() < (1u << 20)) {
    state = state * 1103515245u + 12345u;
    prose += pieces[(state >> 16) % std::size(pieces)];
  }
  ai_inputs::ValidateProseInput input;
  input.prose = prose;
  input.session_notes = prose.substr(0, 200000);
  auto result = validate_prose(std::move(input));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->prose, prose);
  EXPECT_FALSE(result->flags.empty());
}

}  // namespace
}  // namespace palisor::prompts
