// The observation block, reshaped by the summary prompt: whole texts per method, the round trip
// from the block through the summary, each failure text, and the cases that once broke it
// (stamps printed from the wall clock, multi-line notes, interval labels in user text, a user's
// own trailing bracket).
#include "prompt_library/summary/summary_prompt.hpp"

#include "ai_inputs/read_input.hpp"
#include "prompt_library/summary/observation_data.hpp"
#include "prompt_library/summary/summary_sections.hpp"

#include <gtest/gtest.h>

namespace palisor::prompt_library::summary {
namespace {

using ai_inputs::SummaryPromptInput;

// Follows an observation from JSON to the finished summary prompt. input_from parses the input,
// render_observation_data writes the observation block, working_text sets marker texts around it,
// and render_summary_prompt reads that text back and reshapes it, using the same input to match
// lines with their entries. Block and input must therefore agree, and the failure cases break this
// by passing a handwritten block. Text outside the block is carried along in place, as the markers
// show.
SummaryPromptInput input_from(std::string_view json) {
  auto input = ai_inputs::read_input<SummaryPromptInput>(Json::parse(json));
  EXPECT_TRUE(input) << input.error();
  return input.value_or(SummaryPromptInput{});
}

// The working text the summary command composes, with marker texts around the block.
std::string working_text(const SummaryPromptInput& input) {
  return "[intro]\n" + render_observation_data(summary_view(input)) + "[footer]";
}

// On an error the expectation reports the text and an empty string is returned, so the comparison
// in the test fails as well but nothing is dereferenced wrongly.
std::string summary(const SummaryPromptInput& input) {
  auto prompt = render_summary_prompt(working_text(input), input);
  EXPECT_TRUE(prompt) << prompt.error();
  return prompt.value_or("");
}

// Takes the text apart from the input, so that a case can pair a handwritten block with entries
// that do not fit it.
std::string failure(std::string text, const SummaryPromptInput& input) {
  auto prompt = render_summary_prompt(std::move(text), input);
  return prompt ? "(built)" : prompt.error();
}

// Standing explanations that the summary puts at the head of the two notes sections. They are
// repeated here as literals, so a change of wording in the prompt has to be made here too.
constexpr std::string_view kNotesNote =
    "  The observer's shorthand, written during the session. \"I\" in a note is the observer, not the teacher or "
    "other staff. Remarks about what the observer is watching for are notes to self.";
constexpr std::string_view kSessionNotesNote =
    "  The observer's untimed notes on the session, in no order: the setting, staff, and activities, how the student "
    "did across the session, and sometimes events also in the observed notes. \"I\" in these notes is the observer.";

TEST(SummaryPrompt, AFrequencySessionFromBlockToSummary) {
  // The figures carry no name: stats[0] belongs to behaviors[0] by position.
  const auto input = input_from(R"({"config":{"studentName":"Sam Lee","studentPronouns":"he/him","method":"FREQUENCY",
      "totalMin":40,"date":"2024-03-05","context":"Math class","behaviors":[{"name":"Call-out"}]},
      "stats":[{"total":4,"rate":0.1}],"sessionNotes":"Sub teacher today",
      "logEntries":[{"text":"Called out twice","tags":["loud"]}]})");
  // The block is checked by itself first, so that a failure shows which of the two steps changed.
  EXPECT_EQ(render_observation_data(summary_view(input)),
            "<observation>\n"
            "  <context>\n"
            "    Student: Sam Lee (he/him)\n"
            "    Date: 2024-03-05\n"
            "    Method: frequency/event recording\n"
            "    Duration: 40 min\n"
            "    Setting: Math class\n"
            "  </context>\n"
            "  <behaviors>\n"
            "    <behavior name=\"Call-out\">\n"
            "      Rate: 4 events, 0.1 per minute\n"
            "    </behavior>\n"
            "  </behaviors>\n"
            "  <session_notes>Sub teacher today</session_notes>\n"
            "  <observed_behaviors>\n"
            "    - Called out twice [loud]\n"
            "  </observed_behaviors>\n"
            "</observation>\n");
  // Compared with the block, the name is cut to its first word, the method gets a shorter label,
  // and the student moves out of the context into an element of its own. The tag "[loud]" is
  // dropped from the note.
  EXPECT_EQ(summary(input), "[intro]\n"
                            "<student_first_name>Sam (he/him)</student_first_name>\n\n"
                            "<observation_frame>\n"
                            "  Date: 2024-03-05\n"
                            "  Method: frequency recording\n"
                            "  Duration: 40 min\n"
                            "  Setting: Math class\n"
                            "</observation_frame>\n\n"
                            "<behaviors>\n"
                            "  Call-out\n"
                            "    Rate: 4 events, 0.1 per minute\n"
                            "</behaviors>\n\n"
                            "<session_notes>\n" +
                                std::string(kSessionNotesNote) +
                                "\n"
                                "  Sub teacher today\n"
                                "</session_notes>\n\n"
                                "<observed_notes>\n" +
                                std::string(kNotesNote) +
                                "\n"
                                "  - Called out twice\n"
                                "</observed_notes>\n"
                                "[footer]");
}

TEST(SummaryPrompt, AnIntervalSessionWithActivitiesAndPeer) {
  // 40 intervals of 15 s; Reading for the first 20 (occurs in 16), Math for the next 20 (in 4).
  std::string data = "[";
  // Each interval is a row with one value per behaviour. True falls on the first 16 of the 20
  // reading intervals and on 20 to 23 in math, which gives 80% and 20%, and 20 of 40 or 50%
  // overall, in line with the stats.
  for (int i = 0; i < 40; ++i) data += std::string(i ? "," : "") + ((i < 20 ? i < 16 : i < 24) ? "[true]" : "[false]");
  data += "]";
  const auto input = input_from(R"({"config":{"studentName":"Ana María","method":"PARTIAL_INTERVAL","intervalSec":15,
      "date":"2024-03-05","time":"9:00 to 9:10 AM","behaviors":[{"name":"Off-task","definition":"Eyes off work"}]},
      "stats":[{"pct":50,"occurred":20,"scored":40}],"peerStats":[{"pct":35,"occurred":7,"scored":20}],
      "data":)" + data + R"(,"duration":600,
      "activityLog":[{"activity":"reading","startElapsed":0,"endElapsed":300},{"activity":"math","startElapsed":300,"endElapsed":600}],
      "logEntries":[{"text":"Looked away","elapsed":30},{"text":"Drew on desk","elapsed":400}]})");
  // Clock times are the session's start plus elapsed seconds: 300 gives 9:05, and the note at 400
  // gives 9:06:40, which places it under math. The start has no AM or PM of its own and takes it
  // from the end of the range. The behaviour's definition does not appear in the summary.
  EXPECT_EQ(summary(input),
            "[intro]\n"
            "<student_first_name>Ana</student_first_name>\n\n"
            "<observation_frame>\n"
            "  Date: 2024-03-05\n"
            "  Time: 9:00 to 9:10 AM\n"
            "  Method: partial interval recording\n"
            "  Interval: 15 sec\n"
            "</observation_frame>\n\n"
            "<activity_timeline>\n"
            "  Reference for locating events in time, not an outline for the summary.\n"
            "  - reading (9:00 to 9:05 AM)\n"
            "  - math (9:05 to 9:10 AM)\n"
            "</activity_timeline>\n\n"
            "<per_activity_figures>\n"
            "  Rates by activity for behaviors whose rate varied across activities. Activities too short to rate are "
            "left out.\n"
            "  Whole session: Off-task 50%\n"
            "  - reading: Off-task 80%\n"
            "  - math: Off-task 20%\n"
            "</per_activity_figures>\n\n"
            "<behaviors>\n"
            "  Off-task\n"
            "    Interval occurrence: 50%\n"
            "    Peer: 35%\n"
            "</behaviors>\n\n"
            "<observed_notes>\n" +
                std::string(kNotesNote) +
                "\n"
                "  -- Activity: reading (9:00 to 9:05 AM)\n"
                "  - [9:00:30 AM] Looked away\n"
                "  -- Activity: math (9:05 to 9:10 AM)\n"
                "  - [9:06:40 AM] Drew on desk\n"
                "</observed_notes>\n"
                "[footer]");
}

TEST(SummaryPrompt, AnAnecdotalSessionStripsTheStampTheBlockPrinted) {
  // The entry's wall clock (130 s) differs from its elapsed time (125 s): the block prints 2:10.
  const auto input = input_from(R"({"config":{"studentName":"Jo","method":"ANECDOTAL","date":"2024-03-05",
      "time":"9:05:30 AM to 9:45:00 AM"},
      "narrativeEntries":[{"text":"Walked to the door","elapsed":125,"wallSec":130,"tags":["exit"]},
                          {"text":"Said [inaudible]"}]})");
  const std::string block = render_observation_data(summary_view(input));
  // Confirms the stamp the block really prints, since the summary must find and remove exactly
  // this one. The second entry has no time and therefore no stamp.
  EXPECT_NE(block.find("    2:10 \u2014 Walked to the door [exit]\n    Said [inaudible]\n"), std::string::npos) << block;
  // The stamp 2:10 is gone, and a clock time stands in its place: 9:05:30 plus 125 seconds is
  // 9:07:35, shown to the minute. The trailing "[exit]" is removed because it is a tag of the
  // entry, but "[inaudible]" is part of what the user wrote and has to stay.
  EXPECT_EQ(summary(input),
            "[intro]\n"
            "<student_first_name>Jo</student_first_name>\n\n"
            "<observation_frame>\n"
            "  Date: 2024-03-05\n"
            "  Time: 9:05 AM to 9:45 AM\n"
            "  Method: anecdotal recording\n"
            "</observation_frame>\n\n"
            "<narrative_entries>\n"
            "  The observer's shorthand, written during the session. \"I\" in an entry is the observer, not the "
            "teacher or other staff. Remarks about what the observer is watching for are notes to self.\n"
            "  - [9:07 AM] Walked to the door\n"
            "  - Said [inaudible]\n"
            "</narrative_entries>\n"
            "[footer]");
}

TEST(SummaryPrompt, ADurationSessionPutsEpisodesAmongTheNotes) {
  const auto input = input_from(R"({"config":{"studentName":"Kai","method":"DURATION","date":"2024-03-05",
      "time":"1:00 to 1:10 PM","behaviors":[{"name":"Tantrum"}]},"duration":600,
      "durationEntries":[{"behaviorName":"Tantrum","duration":95,"startElapsed":200,"endElapsed":295}],
      "activityLog":[{"activity":"circle","startElapsed":0,"endElapsed":250},{"activity":"snack","startElapsed":250,"endElapsed":600}],
      "logEntries":[{"text":"Cried","elapsed":100},{"text":"Calm","elapsed":300}]})");
  const std::string prompt = summary(input);
  // With clock times at hand the episodes are placed among the notes, so a separate list would
  // give them twice.
  EXPECT_EQ(prompt.find("<duration_events>"), std::string::npos);
  // 95 of 600 seconds is 15.8 percent, shown as 16. The range is printed even for one episode,
  // unlike in the digest's duration block.
  EXPECT_NE(prompt.find("    Duration: 1 episode, total 95s (1 min 35 s; 16% of session), mean 95s (1 min 35 s), "
                        "range 95-95s\n"),
            std::string::npos)
      << prompt;
  // Lines are merged in order of time. The episode starts at 200 seconds, after the note at 100
  // and before circle ends at 250, so it belongs to circle even though it lasts until 295. Seconds
  // are left out of a clock time when they are zero: 300 seconds after 1:00 is 1:05.
  EXPECT_NE(prompt.find("Lines that begin \"-- Event at\" are the recorded episodes and their lengths, not notes.\n"
                        "  -- Activity: circle (1:00 to 1:04:10 PM)\n"
                        "  - [1:01:40 PM] Cried\n"
                        "  -- Event at 1:03:20 PM: Tantrum episode, 95s (1 min 35 s)\n"
                        "  -- Activity: snack (1:04:10 to 1:10 PM)\n"
                        "  - [1:05 PM] Calm\n"),
            std::string::npos)
      << prompt;
}

TEST(SummaryPrompt, EveryMethodsBlockIsFoundBySummary) {
  // Every section the block writes comes back under its summary tag.
  struct Case {
    std::string_view method;
    std::vector<std::string_view> sections;
  };
  // The lists are a lower bound: what they name must be present, while a further section in the
  // prompt goes unnoticed.
  const std::vector<Case> cases{
      {"ABC", {"<behaviors>", "<abc_entries>", "<session_notes>", "<observed_notes>"}},
      {"LATENCY", {"<behaviors>", "  No response: 1 opportunity", "<duration_events>", "<observed_notes>"}},
      {"DURATION", {"<behaviors>", "<duration_events>", "<observed_notes>"}},
      {"FREQUENCY", {"<behaviors>", "<observed_notes>"}},
      {"ANECDOTAL", {"<narrative_entries>", "<session_notes>", "<observed_notes>"}},
      {"WHOLE_INTERVAL", {"<behaviors>", "<observed_notes>"}},
      {"MOMENTARY_TIME", {"<behaviors>", "<observed_notes>"}},
      {"PARTIAL_INTERVAL", {"<behaviors>", "<observed_notes>"}},
  };
  for (const auto& c : cases) {
    // One input carries data for all the methods, so the method alone decides which parts the
    // block shows. The line break in the session notes also checks that a second line does not
    // upset the reading of the block.
    const auto input = input_from(R"({"config":{"studentName":"Lu","method":")" + std::string(c.method) +
                                  R"(","behaviors":[{"name":"Hit"},{"name":"Kick"}]},
        "stats":[{"pct":10,"occurred":1,"scored":10,"total":3,"rate":0.5}],
        "abcEntries":[{"behaviors":["Hit","Kick"]}],"narrativeEntries":[{"text":"Sat down","elapsed":5}],
        "durationEntries":[{"behaviorName":"Hit","duration":5,"startElapsed":1,"endElapsed":6}],
        "latencyEntries":[{"behaviorName":"Hit","latency":3,"noResponse":false},{"behaviorName":"Hit","noResponse":true}],
        "sessionNotes":"Line one\nline two","logEntries":[{"text":"Noted"}]})");
    const std::string prompt = summary(input);
    for (const auto section : c.sections) EXPECT_NE(prompt.find(section), std::string::npos) << c.method << prompt;
    // The wrapper belongs to the working text and must not reach the prompt.
    EXPECT_EQ(prompt.find("<observation>"), std::string::npos) << c.method;
  }
}

TEST(SummaryPrompt, FailureTexts) {
  const auto plain = input_from(R"({"config":{"studentName":"Sam","method":"FREQUENCY"}})");
  // The tag occurs in the text, but not on a line of its own, which is what the search needs.
  EXPECT_EQ(failure("x <observation>y\n", plain), "no <observation> wrapper");
  // The closing tag is accepted only with a line break after it, and here the text ends too early.
  EXPECT_EQ(failure("<observation>\n</observation>", plain), "no </observation> close");
  // The line is quoted with its indentation, as it stood in the block.
  EXPECT_EQ(failure("<observation>\n  <stray>\n</observation>\n", plain), "unrecognized observation line:   <stray>");
  EXPECT_EQ(failure("<observation>\n<context>\nDate: x\n</context>\n</observation>\n", plain),
            "no Student line in <context>");

  // Two activities and a note make clock times necessary, which is what leads to the error below.
  const auto segments = input_from(R"({"config":{"studentName":"Sam","method":"FREQUENCY","date":"2024-03-05",
      "time":"9:45"},"logEntries":[{"text":"a"}],
      "activityLog":[{"activity":"a","startElapsed":0,"endElapsed":5},{"activity":"b","startElapsed":5,"endElapsed":9}]})");
  // The Time line in the block has no AM or PM, so no start time can be taken from it, and the
  // prompt is refused rather than built without clocks.
  EXPECT_EQ(failure("<observation>\n<context>\nStudent: Sam\nTime: 9:00 to 9:45\n</context>\n</observation>\n", segments),
            "no parsable Time line for activity clocks");

  const auto clocked = input_from(R"({"config":{"studentName":"Sam","method":"ANECDOTAL"},
      "narrativeEntries":[{"text":"a","elapsed":125}],"logEntries":[{"text":"a","elapsed":1}]})");
  const std::string context = "<observation>\n<context>\nStudent: Sam\nTime: 9:00 AM to 9:45 AM\n</context>\n";
  // Two lines in the block face one entry in the input. They are paired by position, so unequal
  // numbers cannot be matched.
  EXPECT_EQ(failure(context + "<narrative_entries>\na\nb\n</narrative_entries>\n</observation>\n", clocked),
            "narrativeEntries/entries mismatch");
  // The entry's 125 seconds would be stamped 2:05, and the line says 2:06. The line appears in the
  // message as a quoted string with its inner quotes escaped.
  EXPECT_EQ(failure(context + "<narrative_entries>\n2:06 \u2014 \"Walked\"\n</narrative_entries>\n</observation>\n", clocked),
            "r17: timed entry lost its stamp: \"2:06 \u2014 \\\"Walked\\\"\"");
  // A line among the observed notes has to start with a hyphen; anything else stops the build
  // instead of being dropped.
  EXPECT_EQ(failure(context + "<observed_behaviors>\nstray\n</observed_behaviors>\n</observation>\n", clocked),
            "unrecognized observed line: stray");
  EXPECT_EQ(failure(context + "<observed_behaviors>\n- a\n- b\n</observed_behaviors>\n</observation>\n", clocked),
            "logEntries/observed notes mismatch");
  // The label stands in the behaviours, where no user note accounts for it. Similar words inside a
  // note are accepted, as a later test shows.
  EXPECT_EQ(failure("<observation>\n<behaviors>\nNote 1 (interval 3): x\n</behaviors>\n</observation>\n", plain),
            "interval labels survived reshape");
}

TEST(SummaryPrompt, AMultiLineNoteStaysOneNote) {
  // The block is read line by line, so a break inside a value would look like a further note and
  // upset the count. Besides the newline, the pair of carriage return and newline becomes one
  // space, and the Unicode line and paragraph separators are tried as well.
  const auto input = input_from(R"({"config":{"studentName":"Sam","method":"FREQUENCY","context":"Room\r\n4",
      "behaviors":[{"name":"Hit\nhard","definition":"a\u2028b"}]},
      "logEntries":[{"text":"First line\nsecond line","tags":["t\u2029u"]}]})");
  const std::string prompt = summary(input);
  EXPECT_NE(prompt.find("  Setting: Room 4\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("  Hit hard\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("  - First line second line\n"), std::string::npos) << prompt;
}

TEST(SummaryPrompt, IntervalWordsInUserTextAndPackTextsAreKept) {
  // The raw string needs the delimiter j, because the context value ends in a parenthesis and a
  // quote, which would close a plain raw string.
  const auto input = input_from(R"j({"config":{"studentName":"Sam","method":"PARTIAL_INTERVAL","context":"(interval 3 of 5)"},
      "logEntries":[{"text":"Left (interval 4) early"}]})j");
  const std::string prompt = summary(input);
  EXPECT_NE(prompt.find("  - Left (interval 4) early\n"), std::string::npos) << prompt;
  // Text ahead of the block may hold an interval label too, so the check for leftover labels must
  // not reject it.
  auto with_claim = render_summary_prompt("1. [obs] Seen in (interval 3)\n" + working_text(input), input);
  EXPECT_TRUE(with_claim) << with_claim.error();
}

TEST(SummaryPrompt, CharacterReferencesTurnBackIntoCharacters) {
  const auto input = input_from(R"({"config":{"studentName":"Sam","method":"FREQUENCY",
      "behaviors":[{"name":"Tom & Jerry"}]},"logEntries":[{"text":"said &lt;no&gt;"}]})");
  // The reference stands before the block, which shows that the decoding covers the whole text and
  // not just the observation.
  const std::string prompt = render_summary_prompt("&lt;b&gt;" + working_text(input), input).value_or("");
  EXPECT_TRUE(prompt.starts_with("<b>[intro]")) << prompt;
  EXPECT_NE(prompt.find("  Tom & Jerry\n"), std::string::npos) << prompt;
  // The user typed the references themselves, so they must come out as typed. That holds only if
  // the text is decoded a single time; a second round would turn them into angle brackets.
  EXPECT_NE(prompt.find("  - said &lt;no&gt;\n"), std::string::npos) << prompt;
}

TEST(SummaryPrompt, SessionClockHalfDay) {
  struct Case {
    std::string_view time;
    std::string duration;
    std::string_view first_note;
  };
  // A single PM at the end of the range need not apply to the start. From 11:50 to 12:10 PM the
  // session crosses noon, so it starts in the morning; from 1:00 to 2:00 PM both ends are in the
  // afternoon.
  const std::vector<Case> cases{{"11:50 to 12:10 PM", "", "[11:50:10 AM]"},
                                {"1:00 to 2:00 PM", R"("duration":3600,)", "[1:00:10 PM]"},
                                {"9:05 AM to 9:45 AM", "", "[9:05:10 AM]"}};
  for (const auto& c : cases) {
    // The duration field is pasted in as a complete member with its trailing comma, or left out,
    // so the JSON stays valid both ways.
    const auto input = input_from(R"({"config":{"studentName":"Sam","method":"FREQUENCY","date":"d","time":")" +
                                  std::string(c.time) + R"("},)" + c.duration + R"("logEntries":[{"text":"a","elapsed":10}]})");
    EXPECT_NE(summary(input).find(c.first_note), std::string::npos) << c.time;
  }
}

}  // namespace
}  // namespace palisor::prompt_library::summary
