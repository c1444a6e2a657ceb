// The findings extraction prompt: the built-in texts, whole user texts for the frequency and the
// interval sections, the block of the observation data renderer reused for narrative lines, and
// its one failure.
#include "prompt_library/portrait_pipeline/findings_extraction.hpp"

#include "ai_inputs/read_input.hpp"

#include <gtest/gtest.h>

namespace palisor::prompt_library::portrait_pipeline {
namespace {

using ai_inputs::ExtractionInput;

// A read fault is recorded without ending the test, and the default input then goes on to the
// builder, so one bad fixture can show up as several failures. The error text is streamed just
// when the expectation fails, which matters because a result that holds a value has no error to
// read.
ExtractionInput input_from(std::string_view json) {
  auto input = ai_inputs::read_input<ExtractionInput>(Json::parse(json));
  EXPECT_TRUE(input) << input.error();
  return input.value_or(ExtractionInput{});
}

// The fallback holds two empty messages because callers index [0] for the system text and [1] for
// the user text straight away. An empty vector here would turn a failed build into an out-of-range
// access.
std::vector<ChatMessage> messages(std::string_view json) {
  auto built = build_extraction_prompt(input_from(json));
  EXPECT_TRUE(built) << built.error();
  return built.value_or(std::vector<ChatMessage>{{}, {}});
}

TEST(FindingsExtraction, BuiltInTextsAndTheirChoice) {
  // These sizes are byte counts, so an edit to a built-in text, even of one space, has to be
  // matched here.
  EXPECT_EQ(SYSTEMATIC_EXTRACTION_SYSTEM.size(), 2384u);
  EXPECT_EQ(ABC_EXTRACTION_SYSTEM.size(), 1670u);
  EXPECT_EQ(CRITICAL_RULES_SUFFIX.size(), 277u);
  // The lower-case method "abc" selects the ABC text, and the rules suffix follows it with no
  // separator added between them.
  EXPECT_EQ(messages(R"({"studentName":"S","session":{"date":"d","method":"abc"}})")[0].content,
            std::string(ABC_EXTRACTION_SYSTEM) + std::string(CRITICAL_RULES_SUFFIX));
  // Three defaults meet here: blank pronouns leave the name alone, the time is cut from the date,
  // and an absent method is written as "Unknown" and takes the systematic text.
  const auto plain = messages(R"({"studentName":"Sam","studentPronouns":"  ","session":{"date":"2024-03-05T14:30:00Z"}})");
  EXPECT_EQ(plain[0], (ChatMessage{"system", std::string(SYSTEMATIC_EXTRACTION_SYSTEM) + std::string(CRITICAL_RULES_SUFFIX)}));
  EXPECT_EQ(plain[1], (ChatMessage{"user", "Extract clinical findings from this observation of Sam:\n\n"
                                           "<session date=\"2024-03-05\" method=\"Unknown\">\n</session>\n"}));
}

TEST(FindingsExtraction, AFrequencySession) {
  // Of the five target events two count: elapsed 700 lies outside the 600-second window, and the
  // indexes 1.5 and "1" are not whole numbers. Two events in ten minutes give 0.2/min, the single
  // peer event gives 0.1/min, and the events attribute leaves the peer event out.
  const auto user = messages(R"({"studentName":"Sam","session":{"date":"2024-03-05","method":"FREQUENCY",
      "behaviors":[{"name":"Call-out"},{"name":"Hit"}],"derivedWindowSec":600,"peerEnabled":true,
      "frequencyEvents":[{"subject":"target","behaviorIndex":0,"elapsed":10},{"subject":"target","behaviorIndex":0,"elapsed":20},
        {"subject":"target","behaviorIndex":0,"elapsed":700},{"subject":"target","behaviorIndex":1.5,"elapsed":1},
        {"subject":"target","behaviorIndex":"1","elapsed":1},{"subject":"peer","behaviorIndex":1,"elapsed":30}]}})")[1];
  EXPECT_EQ(user.content, "Extract clinical findings from this observation of Sam:\n\n"
                          "<session date=\"2024-03-05\" method=\"FREQUENCY\">\n"
                          "  <frequency_data events=\"2\" method=\"FREQUENCY\" peer_comparison=\"true\">\n"
                          "    <behavior name=\"Call-out\">2 events (0.2/min) | Peer: 0 events (0.0/min)</behavior>\n"
                          "    <behavior name=\"Hit\">0 events (0.0/min) | Peer: 1 events (0.1/min)</behavior>\n"
                          "  </frequency_data>\n"
                          "</session>\n");
}

TEST(FindingsExtraction, AnIntervalSessionWithEntries) {
  // Rows 5 and 10 are peer rows (too few for a comparison); the value 1 is scored, not occurred.
  const auto user = messages(R"({"studentName":"Sam","session":{"date":"2024-03-05","method":"PARTIAL_INTERVAL",
      "behaviors":[{"name":"Off-task"}],"peerEnabled":true,"peerEveryN":5,
      "data":[[true],[false],[1],[null],[true],[true],{"0":true},[],[false],[true],[false],[false]],
      "activityBreakdown":[{"activity":"Reading","timePct":60,"behaviorRates":[{"name":"Off-task","total":12.9,"rate":0.43},
        {"name":"Hit","pct":0.3}]}],
      "narrativeEntries":[{"text":"Left","elapsed":4500,"tags":["a<b"]}],
      "logEntries":[{"text":"Looked away","tags":["x|y"]}],"activityLog":[{"activity":"reading","startElapsed":0}],
      "duration":600,"sessionNotes":"  "}})")[1];
  // Totals are cut, not rounded (12.9 gives 12), and 4500 seconds stay in minutes as 75:00. The
  // open activity ends at the session's duration, and blank notes are kept as written.
  EXPECT_EQ(user.content, "Extract clinical findings from this observation of Sam:\n\n"
                          "<session date=\"2024-03-05\" method=\"PARTIAL_INTERVAL\">\n"
                          "  <activity_breakdown>\n"
                          "    <activity name=\"Reading\" time_pct=\"60\">\n"
                          "      <behavior name=\"Off-task\">12 events (0.4/min)</behavior>\n"
                          "      <behavior name=\"Hit\">under 1%</behavior>\n"
                          "    </activity>\n"
                          "  </activity_breakdown>\n"
                          "  <interval_data intervals=\"12\" method=\"PARTIAL_INTERVAL\">\n"
                          "    <behavior name=\"Off-task\">38% (3/8 intervals)</behavior>\n"
                          "  </interval_data>\n"
                          "  <narrative_entries count=\"1\">\n"
                          "    75:00 \u2014 Left [a&lt;b]\n"
                          "  </narrative_entries>\n"
                          "  <observed_behaviors>\n"
                          "    Note 1 (interval 0): Looked away [x y]\n"
                          "  </observed_behaviors>\n"
                          "  <activity_log>\n"
                          "    reading (0s-600s)\n"
                          "  </activity_log>\n"
                          "  <observer_notes>  </observer_notes>\n"
                          "</session>\n");
}

TEST(FindingsExtraction, ARateWithoutTotalOrPercentFailsTheBuild) {
  // The first rate is valid and the second has neither form, so one bad rate fails the whole build
  // instead of being dropped from the section.
  auto built = build_extraction_prompt(input_from(R"({"studentName":"S","session":{"date":"d",
      "activityBreakdown":[{"activity":"A","timePct":1,"behaviorRates":[{"name":"ok","pct":5},{"name":"bad"}]}]}})"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "build_extraction_prompt: activityBreakdown.behaviorRate must carry pct or total+rate");
}

}  // namespace
}  // namespace palisor::prompt_library::portrait_pipeline
