// The prompts assembled from built-in texts: the portrait synthesis (header, date range, example
// choice, session blocks, tallies and evidence, the hypothesis-section filter, the guidance by
// session count) and the FBA descriptive and section prompts.
#include "ai_inputs/read_input.hpp"
#include "core/json.hpp"
#include "prompt_library/portrait_pipeline/findings_extraction.hpp"
#include "prompts/builtin_texts.hpp"
#include "prompts/fba_prose_prompts.hpp"
#include "prompts/portrait_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {
namespace {

namespace pl = prompt_library;

// Test inputs go through the real reader as JSON text, so the builders get what parsing yields,
// with absent, null and empty fields told apart as the reader does it.
template <class Input>
Input input_from(std::string_view json) {
  auto input = ai_inputs::read_input<Input>(Json::parse(json));
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed read is recorded
  // and the test goes on. The streamed error() is evaluated only when the check fails.
  EXPECT_TRUE(input) << input.error();
  // After a failed read this gives a default input, so the caller still has an object to work with
  // and the mismatch shows up in its own checks as well.
  return std::move(input).value_or(Input{});
}

// Returns JSON text, not a Json value, because the cases splice it into raw string literals. All
// findings share one method and one text; only the dates differ.
std::string findings(std::vector<std::string> dates, std::string_view text = "Stayed on task.") {
  Json list = Json::array();
  for (auto& date : dates) list.push_back({{"date", date}, {"method", "INTERVAL"}, {"text", text}});
  return list.dump();
}

// Spells out the expected blocks from dates already in their short form, so a mistake in the date
// formatter cannot hide on both sides of the comparison.
std::string session_blocks(const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view text = "Stayed on task.") {
  std::string out;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // Sessions are numbered from 1. Each block starts and ends with a newline, so two neighbours
    // have one blank line between them.
    out += "\n--- Session " + std::to_string(i + 1) + " (" + headers[i].first + ", " + headers[i].second +
           ") ---\n" + std::string(text) + "\n";
  }
  return out;
}

// Both messages are compared whole, so a changed space or newline fails a case. The number of
// findings sets the length and the guidance: up to two sessions ask for 150-300 words with the
// small-set guidance, three and five ask for 200-400, and each of those has its own guidance.
TEST(SynthesisPromptTest, GoldenMessagesByCase) {
  struct Case {
    const char* name;
    std::string input;
    // The date range is taken from the sorted dates, while the session blocks keep the input
    // order. The year is written once when both ends share it and twice when they do not. If no
    // date can be read the range is left out, yet the blocks still show a short date: "2024-13-40"
    // becomes "December 40".
    std::string header;        // the first line of the user message
    // Depends on more than the count. A finding with "Peer:" in exactly that case selects the peer
    // example, and an active adapter removes the example altogether.
    std::string_view example;  // "" when none
    // Evidence and tallies that are present but empty add nothing here, yet with five findings
    // they still change which example is chosen. With content, the tallies come first and the
    // evidence follows under its own heading.
    std::string blocks;        // the session blocks, tallies and evidence
    std::string_view guidance;
  };
  const std::string five = findings({"2024-03-01", "2024-03-02", "2024-03-03", "2024-03-04", "2024-03-05"});
  // These must match the dates in the list above, one by one and in the same order.
  const std::vector<std::pair<std::string, std::string>> five_headers = {
      {"March 1", "INTERVAL"}, {"March 2", "INTERVAL"}, {"March 3", "INTERVAL"}, {"March 4", "INTERVAL"},
      {"March 5", "INTERVAL"}};
  // Names and pronouns are escaped, but only pronouns are trimmed: " Ana " keeps its spaces and
  // leaves double gaps in the header, while blank pronouns vanish along with their parentheses.
  const std::vector<Case> cases = {
      {"no findings", R"({"studentName":"Ana","extractedFindings":[]})",
       "Write a portrait for Ana based on 0 observation sessions. 150-300 words.", texts::kTwoSessionExample, "",
       texts::kSmallSetGuidance},
      {"one finding", R"({"studentName":"Ana","extractedFindings":[{"date":"2024-03-05","method":"ABC","text":"Hid."}]})",
       "Write a portrait for Ana based on 1 observation session on March 5, 2024. 150-300 words.",
       texts::kTwoSessionExample, "\n--- Session 1 (March 5, ABC) ---\nHid.\n", texts::kSmallSetGuidance},
      {"range sorted, sessions kept in order",
       R"({"studentName":"Ana","extractedFindings":)" + findings({"2024-04-10", "2024-03-05"}) + "}",
       "Write a portrait for Ana based on 2 observation sessions between March 5 and April 10, 2024. 150-300 words.",
       texts::kTwoSessionExample, session_blocks({{"April 10", "INTERVAL"}, {"March 5", "INTERVAL"}}),
       texts::kSmallSetGuidance},
      {"range across years",
       R"({"studentName":"Ana","extractedFindings":)" + findings({"2023-12-03", "2024-01-05"}) + "}",
       "Write a portrait for Ana based on 2 observation sessions between December 3, 2023 and January 5, 2024. "
       "150-300 words.",
       texts::kTwoSessionExample, session_blocks({{"December 3", "INTERVAL"}, {"January 5", "INTERVAL"}}),
       texts::kSmallSetGuidance},
      {"unreadable dates",
       R"({"studentName":"Ana","extractedFindings":)" + findings({"03/05/2024", "2024-13-40"}) + "}",
       "Write a portrait for Ana based on 2 observation sessions. 150-300 words.", texts::kTwoSessionExample,
       session_blocks({{"03/05/2024", "INTERVAL"}, {"December 40", "INTERVAL"}}), texts::kSmallSetGuidance},
      {"three findings",
       R"({"studentName":"Ana","extractedFindings":)" + findings({"2024-03-01", "2024-03-02", "2024-03-03"}) + "}",
       "Write a portrait for Ana based on 3 observation sessions between March 1 and March 3, 2024. 200-400 words.",
       texts::kFourSessionExample,
       session_blocks({{"March 1", "INTERVAL"}, {"March 2", "INTERVAL"}, {"March 3", "INTERVAL"}}),
       texts::kEmergingPatternGuidance},
      {"five without evidence", R"({"studentName":"Ana","extractedFindings":)" + five + "}",
       "Write a portrait for Ana based on 5 observation sessions between March 1 and March 5, 2024. 200-400 words.",
       texts::kEightSessionExample, session_blocks(five_headers), texts::kPatternGuidance},
      {"five with empty evidence and tallies",
       R"({"studentName":"Ana","evidenceXml":"","sessionTallies":"","extractedFindings":)" + five + "}",
       "Write a portrait for Ana based on 5 observation sessions between March 1 and March 5, 2024. 200-400 words.",
       texts::kSixSessionAbcExample, session_blocks(five_headers), texts::kPatternGuidance},
      {"five with evidence and tallies",
       R"({"studentName":"Ana","evidenceXml":"<e/>","sessionTallies":"T: 4","extractedFindings":)" + five + "}",
       "Write a portrait for Ana based on 5 observation sessions between March 1 and March 5, 2024. 200-400 words.",
       texts::kSixSessionAbcExample,
       session_blocks(five_headers) + "\nT: 4\n\n--- Cross-Session Evidence Analysis ---\n<e/>\n",
       texts::kPatternGuidance},
      {"Peer: chooses the peer example",
       R"({"studentName":"Ana","extractedFindings":)" + findings({"2024-03-05"}, "Peer: 10%") + "}",
       "Write a portrait for Ana based on 1 observation session on March 5, 2024. 150-300 words.",
       texts::kTwoSessionPeerExample, session_blocks({{"March 5", "INTERVAL"}}, "Peer: 10%"),
       texts::kSmallSetGuidance},
      {"peer: in lower case does not",
       R"({"studentName":"Ana","extractedFindings":)" + findings({"2024-03-05"}, "peer: 10%") + "}",
       "Write a portrait for Ana based on 1 observation session on March 5, 2024. 150-300 words.",
       texts::kTwoSessionExample, session_blocks({{"March 5", "INTERVAL"}}, "peer: 10%"), texts::kSmallSetGuidance},
      {"adapter active leaves the example out",
       R"({"studentName":"Ana","adapterActive":true,"providerTier":"cloud","extractedFindings":)" +
           findings({"2024-03-05"}) + "}",
       "Write a portrait for Ana based on 1 observation session on March 5, 2024. 150-300 words.", "",
       session_blocks({{"March 5", "INTERVAL"}}), texts::kSmallSetGuidance},
      {"blank pronouns", R"({"studentName":" Ana ","studentPronouns":" \t\n ","extractedFindings":[]})",
       "Write a portrait for  Ana  based on 0 observation sessions. 150-300 words.", texts::kTwoSessionExample, "",
       texts::kSmallSetGuidance},
      {"padded pronouns and an ampersand",
       R"({"studentName":"Ana & Bo","studentPronouns":"  she/her ","adapterActive":false,"extractedFindings":[]})",
       "Write a portrait for Ana &amp; Bo (she/her) based on 0 observation sessions. 150-300 words.",
       texts::kTwoSessionExample, "", texts::kSmallSetGuidance},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure below, as the compared texts are long and much alike.
    SCOPED_TRACE(c.name);
    const auto messages = build_synthesis_messages(input_from<ai_inputs::SynthesisInput>(c.input));
    // The checks below index both messages, so a wrong count must stop the test. That also ends
    // the loop, and later cases do not run.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "system");
    // The three parts are joined with nothing in between, so any line break between them has to be
    // part of the texts themselves.
    EXPECT_EQ(messages[0].content, std::string(texts::kPortraitPreamble) + std::string(c.guidance) +
                                       std::string(pl::portrait_pipeline::CRITICAL_RULES_SUFFIX));
    EXPECT_EQ(messages[1].role, "user");
    // The blank line belongs to the example. Without an example it goes too, and the first session
    // block follows the heading directly.
    std::string example = c.example.empty() ? "" : std::string(c.example) + "\n\n";
    EXPECT_EQ(messages[1].content, c.header + "\n\nEXTRACTED FINDINGS:\n" + example + c.blocks +
                                       std::string(texts::kSynthesisClosingInstruction));
  }
}

// The filter works line by line. A header line starts dropping, and the next line that opens with
// a label in capitals and a colon ends it and is itself kept. In the first case "Antecedents:
// demands" has lower-case letters and is dropped with the rest, while "OBSERVED_BEHAVIORS: left
// seat" brings the text back.
TEST(SynthesisPromptTest, FilterDropsTheFunctionHypothesesSection) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  // The header matches in mixed case, behind markup such as "## **" and after Unicode white space,
  // but it needs its colon and must not be part of a longer word. The closing label is stricter:
  // capitals and underscores, with optional stars around it. A space inside it, lower-case
  // letters, or nothing but stars before the colon end nothing.
  const std::vector<Case> cases = {
      {"six lines",
       "**Setting:** math block\nFUNCTION_HYPOTHESES:\nLikely escape.\nAntecedents: demands\n"
       "OBSERVED_BEHAVIORS: left seat\n- pushed the page away",
       "**Setting:** math block\nOBSERVED_BEHAVIORS: left seat\n- pushed the page away"},
      {"no header: unchanged", "Line one\n\nFUNCTION: none\n", "Line one\n\nFUNCTION: none\n"},
      {"mixed case, markup and starred label",
       "A\n## **function_Hypotheses**: x\nescape\n**SETTING**: room\nB",
       "A\n**SETTING**: room\nB"},
      {"Unicode white space before the header", "A\n\u00a0\u3000FUNCTION_HYPOTHESES: x\nescape", "A"},
      {"a CR stays in its line", "A\r\nFUNCTION_HYPOTHESES:\r\nescape\r\nSETTING:\r\nB\r",
       "A\r\nSETTING:\r\nB\r"},
      {"a longer word is no header", "FUNCTION_HYPOTHESES_2: x\nB", "FUNCTION_HYPOTHESES_2: x\nB"},
      {"no colon after the header word", "FUNCTION_HYPOTHESES x\nB", "FUNCTION_HYPOTHESES x\nB"},
      {"a header with nothing after it", "FUNCTION_HYPOTHESES**\nB", "FUNCTION_HYPOTHESES**\nB"},
      {"label with a space or lower case ends nothing",
       "FUNCTION_HYPOTHESES:\nOBSERVED BEHAVIORS: x\nSetting: y\n: z\n***: w\nNEXT:\n",
       "NEXT:\n"},
      {"a second header drops again", "FUNCTION_HYPOTHESES:\nA\nSETTING: s\nB\nFunction_Hypotheses:\nC\n",
       "SETTING: s\nB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept lines are joined by newlines, so when the section runs to the end of the text, the
    // newline before it and any final one go with it: the last case ends in "B". Text without a
    // header comes back unchanged, including its final newline.
    EXPECT_EQ(drop_hypothesis_section(c.text), c.kept);
  }
}

// The filter runs on every session's text, each with its own flag.
TEST(SynthesisPromptTest, FilterRestartsForEachFinding) {
  Json list = Json::array();
  // This text ends while the filter is still dropping. If that state carried over, the second
  // finding, which has no label to end it, would be lost.
  list.push_back({{"date", "2024-03-01"}, {"method", "ABC"}, {"text", "X\nFUNCTION_HYPOTHESES:\nescape"}});
  list.push_back({{"date", "2024-03-02"}, {"method", "ABC"}, {"text", "Y\nstill here"}});
  // The active adapter leaves the example out, so the message holds little besides the two session
  // blocks.
  auto input = input_from<ai_inputs::SynthesisInput>(
      Json{{"studentName", "Ana"}, {"adapterActive", true}, {"extractedFindings", list}}.dump());
  const auto user = build_synthesis_messages(input).at(1).content;
  // Only this stretch is searched for, not the whole message. The first block must end after X,
  // and the second must keep both of its lines.
  EXPECT_NE(user.find("\n--- Session 1 (March 1, ABC) ---\nX\n\n--- Session 2 (March 2, ABC) ---\nY\nstill here\n"),
            std::string::npos)
      << user;
}

// The smallest digest the cases start from. Keys in extra replace those of the same name or are
// added; a nested object is put in whole, not merged.
Json fba_digest(Json extra = Json::object()) {
  Json digest = {{"behavior", "elopement"}, {"eventCount", 0}, {"sessionCount", 0}, {"settings", Json::array()},
                 {"definitionHistory", Json::array()}};
  digest.update(extra);
  return digest;
}

// Covers the words that stand in for missing values. An absent or empty name becomes "the
// student", an absent or empty trend "unknown", an absent definition "Not provided" and an empty
// settings list "unspecified".
TEST(FbaProsePromptTest, DescriptiveMessages) {
  const std::string task(texts::kFbaDescriptiveTask);
  struct Case {
    const char* name;
    Json input;
    std::string user;
  };
  // Stops before the SESSIONS line because the counts, trend and settings on that line vary. The
  // case with a real name cannot use it and writes the lines out.
  const std::string head = "STUDENT FIRST NAME: the student\nBEHAVIOR: elopement\nDEFINITION: Not provided\n";
  // Counts are printed as given, even -3. Prior context that is blank or null, and qualitative
  // context with no notes, leave no trace, not even a blank line. Convergence adds its own
  // paragraph: a missing function reads "primary" and a missing total prints as "undefined", as in
  // "3/undefined".
  const std::vector<Case> cases = {
      {"the plain digest", {{"digest", fba_digest()}},
       head + "SESSIONS: 0 | EVENTS: 0 | TREND: unknown | SETTINGS: unspecified\n\n" + task},
      {"settings, trend, name, negative count, blank prior context",
       {{"digest", fba_digest({{"settings", {"classroom", "hallway"}},
                               {"trend", "rising"},
                               {"eventCount", -3},
                               {"sessionCount", 4},
                               {"studentFirstName", "Dev"}})},
        {"priorContext", " \n\t\n "}},
       "STUDENT FIRST NAME: Dev\nBEHAVIOR: elopement\nDEFINITION: Not provided\n"
       "SESSIONS: 4 | EVENTS: -3 | TREND: rising | SETTINGS: classroom, hallway\n\n" +
           task},
      {"empty texts count as absent, null prior context",
       {{"digest", fba_digest({{"trend", ""}, {"studentFirstName", ""}})}, {"priorContext", nullptr}},
       head + "SESSIONS: 0 | EVENTS: 0 | TREND: unknown | SETTINGS: unspecified\n\n" + task},
      {"convergence with only the supporting count",
       {{"digest", fba_digest({{"convergence", {{"supportingSessions", 3}}}})}},
       head + "SESSIONS: 0 | EVENTS: 0 | TREND: unknown | SETTINGS: unspecified\n\n"
              "CONVERGENCE: The primary pattern was observed in 3/undefined sessions.\n\n" +
           task},
      {"convergence in full, empty qualitative context",
       {{"digest", fba_digest({{"convergence", {{"func", "escape"}, {"supportingSessions", 2}, {"totalSessions", 5}}},
                               {"qualitativeContext", {{"sessionNotes", Json::array()}}}})}},
       head + "SESSIONS: 0 | EVENTS: 0 | TREND: unknown | SETTINGS: unspecified\n\n"
              "CONVERGENCE: The escape pattern was observed in 2/5 sessions.\n\n" +
           task},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is turned into text and parsed again so that it passes through the same reader as
    // in the synthesis tests.
    const auto messages =
        build_fba_descriptive_messages(input_from<ai_inputs::FbaDescriptivePromptInput>(c.input.dump()));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_EQ(messages[0].content, texts::kFbaDescriptiveSystem);
    EXPECT_EQ(messages[1].role, "user");
    EXPECT_EQ(messages[1].content, c.user);
  }
}

TEST(FbaProsePromptTest, SectionMessages) {
  // All the section cases use the plain digest's values, so this part is the same for each and
  // only the slots and the id list are left to the table.
  const std::string head =
      "STUDENT FIRST NAME: the student\nBEHAVIOR: elopement\nDEFINITION: Not provided\n"
      "SESSIONS: 0 | EVENTS: 0 | TREND: unknown | SETTINGS: unspecified\n\n"
      "EVIDENCE SLOTS (each has an ID in brackets \u2014 you must include each one exactly once):\n";
  const std::string task(texts::kFbaSectionTask);
  struct Case {
    const char* name;
    Json digest;
    // Starts right after the newline that ends the slot heading. With no slots to list, the
    // expected text therefore opens with two newlines before the id list.
    std::string after_head;
  };
  // Each slot with text gives one line, "[id] text"; a slot whose text is empty or absent is
  // skipped even if it has an id. The second case writes the slots in exactly the reverse of the
  // expected order, so the order must come from the builder. The valid ids are copied from
  // anchorIds, not gathered from the slots: e-3 appears in a line but not in the list.
  const std::vector<Case> cases = {
      {"no slots with text", fba_digest({{"slots", {{"function", {{"text", ""}, {"anchorId", "a"}}},
                                                    {"topChain", {{"anchorId", "b"}}}}},
                                         {"anchorIds", Json::array()}}),
       "\n\nVALID SLOT IDs: []\n\n" + task},
      {"fixed order, a missing anchor",
       fba_digest({{"slots", {{"contradiction", {{"text", "none seen"}, {"anchorId", "e-6"}}},
                              {"convergence", {{"text", "3 of 4"}}},
                              {"topConsequence", {{"text", "escape"}, {"anchorId", "e-4"}}},
                              {"topAntecedent", {{"text", "demands"}, {"anchorId", "e-3"}}},
                              {"topChain", {{"text", "chain"}, {"anchorId", "e-2"}}},
                              {"function", {{"text", "avoid"}, {"anchorId", "e-1"}}}}},
                   {"anchorIds", {"e-1", "e-2"}}}),
       "[e-1] avoid\n[e-2] chain\n[e-3] demands\n[e-4] escape\n[undefined] 3 of 4\n[e-6] none seen\n\n"
       "VALID SLOT IDs: [\"e-1\", \"e-2\"]\n\n" +
           task},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages =
        build_fba_section_messages(input_from<ai_inputs::FbaSectionPromptInput>(Json{{"digest", c.digest}}.dump()));
    // Guards the two index accesses below, which would read past the end if a message were
    // missing.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, texts::kFbaSectionSystem);
    EXPECT_EQ(messages[1].content, head + c.after_head);
  }
}

}  // namespace
}  // namespace palisor::prompts
