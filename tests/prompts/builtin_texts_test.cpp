// The built-in prompt texts, line by line, and the prompts assembled from them: the portrait
// synthesis (header, example choice, session blocks, the hypothesis-section filter) and the FBA
// descriptive and section prompts.
#include "ai_inputs/read_input.hpp"
#include "core/json.hpp"
#include "prompt_library/portrait_pipeline/findings_extraction.hpp"
#include "prompts/builtin_texts.hpp"
#include "prompts/fba_prose_prompts.hpp"
#include "prompts/portrait_requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {
namespace {

namespace pl = prompt_library;

// Splits on line feeds alone and keeps empty lines, so the count is one more than the number of
// line feeds. "a\n\nb" gives "a", "", "b", and an empty text gives one empty line. The returned
// views point into the storage behind the argument, so that storage must outlive the result.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    // On the last line there is no further line feed, so the rest of the text is taken. The piece
    // is stored before the loop tests for the end, which is why the last line is never lost.
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    // When the text ends in a line feed, this start equals the text's size. The next search then
    // finds nothing and substr at the size is still legal, giving a final empty line instead of an
    // exception.
    start = end + 1;
  }
}

// One row of expectations for one text. A row can pin a text down completely, with a head as long
// as its line count, or only frame it with a head and a tail and leave the lines between them
// unchecked here.
struct FixedText {
  const char* name;
  std::string_view text;
  // Measured on the whole text, leading line feeds included. The synthesis closing instruction has
  // 95 characters plus one leading line feed, hence 96. These are bytes, not characters: an em
  // dash takes three in UTF-8.
  std::size_t bytes;        // 0: not fixed (an example portrait of our own wording)
  // Counted after the leading line feeds are cut off, so those never add to it.
  std::size_t line_count;   // 0: not fixed
  // An exact number, not a minimum: one line feed more or fewer fails the row.
  std::size_t leading_lf;
  // Must be given in order and without gaps, blank lines included as "", because each element is
  // compared with the line at its own index.
  std::vector<std::string_view> head;  // the first lines after the leading line feeds
  // Aligned to the end of the text, so it holds even where the line count is left open. An empty
  // list means that the end gets no comparison of its own.
  std::vector<std::string_view> tail;  // the last lines
};

// Any edit to a built-in text has to be repeated here: the changed line in the head or tail, and
// the byte and line counts where they are fixed. A change in spacing or a swapped dash shows up in
// the size even on a line that is not spelled out.
TEST(BuiltinTextsTest, EveryFixedLineSizeAndLineCount) {
  // For the two FBA task texts, head and tail together cover all lines but one. The descriptive
  // task has 12 + 33 of 46 lines and the section task 14 + 37 of 52; the remaining line is the
  // worked example, which the next test reads by index.
  const std::vector<FixedText> table = {
      {"portrait_preamble", texts::kPortraitPreamble, 2411, 26, 0,
       {
       "You are a school psychologist writing the behavioral observation section of a psychoeducational evaluation report.",
       "",
       "YOUR JOB: Synthesize pre-extracted findings into flowing prose. The findings have already been distilled \u2014 connect the dots, identify themes, and write like a colleague who knows this student.",
       "",
       "CRITICAL RULES:",
       "- Integrate across sessions. NEVER organize by session or date.",
       "- Say each thing exactly once.",
       "- If data is thin, write shorter. Do not pad.",
       "- Write 2-4 flowing paragraphs. No section headings, no markdown, no bullets, no lists.",
       "- End where the content ends. Do not close with a recommendation for further observation or assessment.",
       "",
       "LANGUAGE RULES:",
       "- Write at a grade 10-12 reading level in clear, professional clinical prose.",
       "- When characterizing a general skill or ability level, use \"is not yet able to\" rather than \"cannot\" or \"is unable to.\"",
       "- When characterizing a general skill or ability level, use \"has not yet demonstrated\" rather than \"fails to.\"",
       "- Do not soften a single observed event into \"not yet\" language. Report what did or did not happen plainly (for example, \"did not return to the assigned seat after the second redirect\"). \"Not yet\" implies a trajectory a single observation cannot establish, and turns a neutral event into an ability claim.",
       "- Use \"the student\" or the student's name, not \"the subject\" or \"the client.\"",
       "- Do NOT use \"attention-seeking,\" \"manipulative,\" \"noncompliant,\" or \"defiant.\"",
       "- Do NOT use \"is a student who,\" \"behavioral profile,\" \"engagement profile,\" or similar trait/profile framing.",
       "- Do NOT stack a frequency adverb (\"typically,\" \"often,\" \"consistently,\" \"reliably\") on a sentence that already carries a count \u2014 the count carries the claim's full strength by itself.",
       "- Do NOT add \"approximately\" or \"roughly\" to numbers stated exactly in the data.",
       "- Only mention strengths directly described in the observation data. No generic strength language.",
       "- Do NOT comment on the data itself (\"the data suggest,\" \"data are limited\"). Write about the student.",
       "- Do NOT mention peer comparison unless peer data is present in the input.",
       "",
       "When you see <abc_chains>, describe the recurring antecedent-behavior-consequence patterns as events that happened (\"the task was removed\", \"an adult moved closer\"). Do NOT assign a behavioral function or state what a behavior achieves for the student \u2014 function analysis belongs to the FBA document."},
       {}},
      {"small_set_guidance", texts::kSmallSetGuidance, 462, 8, 2,
       {
       "You are synthesizing a small number of observation sessions. This is preliminary data.",
       "",
       "- Describe what was observed. Do NOT interpret why it occurred.",
       "- Do NOT hypothesize about behavioral function, sensory needs, or skill deficits.",
       "- If a behavior occurred once, describe it as a single occurrence. Do not generalize.",
       "- State what was observed and the conditions under which it occurred. Interpretation is the evaluator's role.",
       "",
       "STRICT LENGTH: 150-300 words."},
       {}},
      {"emerging_pattern_guidance", texts::kEmergingPatternGuidance, 190, 5, 2,
       {
       "Ground any pattern claims by noting how many sessions support them. Be direct and professional.",
       "",
       "- Note emerging patterns only when supported by 2+ sessions.",
       "",
       "STRICT LENGTH: 200-400 words."},
       {}},
      {"pattern_guidance", texts::kPatternGuidance, 198, 5, 2,
       {
       "Describe the cross-session patterns the data show. Be direct and professional.",
       "",
       "- State patterns and condition contrasts directly, with the counts that support them.",
       "",
       "STRICT LENGTH: 200-400 words."},
       {}},
      {"closing_rules", pl::portrait_pipeline::CRITICAL_RULES_SUFFIX, 277, 4, 2,
       {
       "CRITICAL RULES:",
       "- Do not fabricate observations. Only reference information present in the data.",
       "- Do not use markdown formatting \u2014 no bold, no headers, no bullets. Write in plain prose only.",
       "- If data is limited, write a shorter response. Do not pad with invented details."},
       {}},
      {"synthesis_closing_instruction", texts::kSynthesisClosingInstruction, 96, 1, 1,
       {
       "Write the portrait now. Synthesize by theme, not chronology. Omit sections with nothing to say."},
       {}},
      {"two_session_example", texts::kTwoSessionExample, 0, 0, 1,
       {
       "--- EXAMPLE of a 2-session portrait (do NOT copy this content, write about the actual student data below) ---",
       ""},
       {
       "--- END EXAMPLE ---"}},
      {"two_session_peer_example", texts::kTwoSessionPeerExample, 0, 0, 1,
       {
       "--- EXAMPLE of a 2-session portrait (do NOT copy this content, write about the actual student data below) ---",
       ""},
       {
       "--- END EXAMPLE ---"}},
      {"four_session_example", texts::kFourSessionExample, 0, 0, 1,
       {
       "--- EXAMPLE of a 4-session portrait (do NOT copy this content, write about the actual student data below) ---",
       ""},
       {
       "--- END EXAMPLE ---"}},
      {"six_session_abc_example", texts::kSixSessionAbcExample, 0, 0, 1,
       {
       "--- EXAMPLE of a 6-session portrait with ABC data (do NOT copy this content, write about the actual student data below) ---",
       ""},
       {
       "--- END EXAMPLE ---"}},
      {"eight_session_example", texts::kEightSessionExample, 0, 0, 1,
       {
       "--- EXAMPLE of an 8-session portrait (do NOT copy this content, write about the actual student data below) ---",
       ""},
       {
       "--- END EXAMPLE ---"}},
      {"fba_descriptive_system", texts::kFbaDescriptiveSystem, 315, 1, 0,
       {
       "You are a school psychologist writing the Behavior-Analytic Observations section of an FBA report. This section is a short qualitative narrative \u2014 no numbers, no percentages, no function labels. You describe what was observed: the situations, the patterns, and illustrative examples. Respond with ONLY valid JSON."},
       {}},
      {"fba_descriptive_task", texts::kFbaDescriptiveTask, 2792, 46, 0,
       {
       "TASK: Write 4\u20137 sentences of descriptive analysis for this behavior. Describe what was observed across sessions in plain English. This section contains NO percentages, NO ratios, NO function labels \u2014 those belong in the hypothesis section.",
       "",
       "RULES:",
       "1. Use one illustrative example per distinct antecedent pattern. If the data shows the behavior in only one context, one example is enough.",
       "2. If the qualitative context shows situations where the behavior did NOT occur, note this briefly. Non-occurrence constrains the hypothesis.",
       "3. Describe observable behavior only. Do NOT attribute awareness, intent, choices, or internal states (never write 'chose to', 'decided', 'was aware', 'deliberately').",
       "4. Use descriptive (correlational) language only: 'was observed when', 'was associated with', 'was followed by'. No causal language ('caused', 'triggered', 'because').",
       "5. Do NOT state a function conclusion \u2014 that belongs in the hypothesis section. Describe the consequence pattern instead.",
       "6. Cite session dates when referencing specific observations (e.g. 'during the Jan 8 observation').",
       "7. Write for parents and teachers \u2014 plain English, no jargon. Person-first language.",
       "",
       "GOOD EXAMPLE (~120 words, 3 short paragraphs):"},
       {
       "",
       "BAD \u2014 uses percentages, jargon, internal-state attribution:",
       "\"Amara exhibited work refusal 14 times across 4 sessions. This behavior was predominantly escape-maintained (100% of events). Amara was aware of the materials and made a deliberate choice about how to respond.\"",
       "",
       "RESPONSE FORMAT \u2014 JSON only, no preamble:",
       "{",
       "  \"type\": \"object\",",
       "  \"properties\": {",
       "    \"clauses\": {",
       "      \"type\": \"array\",",
       "      \"items\": {",
       "        \"type\": \"object\",",
       "        \"properties\": {",
       "          \"text\": {",
       "            \"type\": \"string\"",
       "          },",
       "          \"slotId\": {",
       "            \"type\": \"null\"",
       "          }",
       "        },",
       "        \"required\": [",
       "          \"text\",",
       "          \"slotId\"",
       "        ]",
       "      }",
       "    }",
       "  },",
       "  \"required\": [",
       "    \"clauses\"",
       "  ]",
       "}",
       "",
       "Each clause: {text: string, slotId: null}"}},
      {"fba_section_system", texts::kFbaSectionSystem, 360, 1, 0,
       {
       "You are a school psychologist writing an FBA report for an IEP team. You receive evidence slots (data claims) and qualitative context. Write a short descriptive paragraph that frames the slots in narrative context. The slots will be rendered with citation formatting \u2014 your job is the narrative around them, not the data itself. Respond with ONLY valid JSON."},
       {}},
      {"fba_section_task", texts::kFbaSectionTask, 4267, 52, 0,
       {
       "TASK: Write 4\u20136 sentences of descriptive analysis for this behavior. Your prose frames the evidence slots \u2014 describing the situations observed and what patterns emerged. Do NOT state a function conclusion (the hypothesis section handles that separately).",
       "",
       "CRITICAL RULES (ranked by importance):",
       "1. NEVER restate any number, percentage, or count that appears in a slot. The slots already contain these. Your prose must add NEW information \u2014 situations, examples, context \u2014 not echo the data.",
       "2. Use one illustrative example per distinct antecedent pattern. If the data shows the behavior in only one context, one example is enough. If different antecedents appear, use one example for each.",
       "3. If the qualitative context shows situations where the behavior did NOT occur, note this briefly. Non-occurrence helps narrow the functional hypothesis.",
       "4. Describe observable behavior only. Do NOT attribute awareness, intent, choices, or internal states to the student (e.g., never write 'chose to', 'decided', 'was aware', 'deliberately').",
       "5. Slot text may start with a lowercase letter. Always place slots mid-sentence (after a comma, semicolon, or connecting phrase), never at the start of a sentence.",
       "6. Use descriptive (correlational) language only: 'was observed when', 'was associated with', 'was followed by'. No causal language ('caused', 'triggered', 'led to', 'because').",
       "7. Describe the observed consequence pattern but do NOT state a formal function conclusion \u2014 that belongs in the hypothesis section.",
       "8. Keep it to 4\u20137 sentences total (your prose + slots combined). Write for parents and teachers \u2014 plain English, no jargon. Person-first language.",
       "",
       "GOOD EXAMPLE (notice: prose describes situations, slots provide the numbers, ~5 sentences total):",
       "```json"},
       {
       "```",
       "",
       "BAD \u2014 restates slot data in surrounding prose, attributes internal states, states function conclusion:",
       "{\"clauses\":[{\"text\":\"Amara exhibited work refusal 14 times across 4 sessions. This behavior was predominantly escape-maintained. \",\"slotId\":null},{\"text\":\"work refusal was predominantly escape-maintained, with 100% (14/14) of events resulting in escape outcomes.\",\"slotId\":\"workrefusal-function-0\"},{\"text\":\" Amara hid her worksheet under her desk, suggesting she was aware of the materials and made a deliberate choice about how to respond. This indicates work refusal serves an escape function.\",\"slotId\":null}]}",
       "",
       "RESPONSE FORMAT \u2014 JSON only, no preamble:",
       "{",
       "  \"type\": \"object\",",
       "  \"properties\": {",
       "    \"clauses\": {",
       "      \"type\": \"array\",",
       "      \"items\": {",
       "        \"type\": \"object\",",
       "        \"properties\": {",
       "          \"text\": {",
       "            \"type\": \"string\"",
       "          },",
       "          \"slotId\": {",
       "            \"type\": [",
       "              \"string\",",
       "              \"null\"",
       "            ]",
       "          }",
       "        },",
       "        \"required\": [",
       "          \"text\",",
       "          \"slotId\"",
       "        ]",
       "      }",
       "    }",
       "  },",
       "  \"required\": [",
       "    \"clauses\"",
       "  ]",
       "}",
       "",
       "Each clause: {text: string, slotId: valid ID or null}"}},
  };
  // A failed ASSERT leaves the whole test body, so the rows after it go unchecked in that run. A
  // failed EXPECT lets the row and the loop go on. The trace puts the row's name into the messages
  // of both.
  for (const FixedText& t : table) {
    SCOPED_TRACE(t.name);
    if (t.bytes != 0) {
      EXPECT_EQ(t.text.size(), t.bytes);
    }
    // A closing line feed would also add an empty last line and move the tail comparison by one.
    EXPECT_FALSE(t.text.ends_with('\n'));
    // Passing this proves that the text holds at least leading_lf characters. The next substr
    // relies on that, since a start beyond the size would throw.
    ASSERT_EQ(t.text.substr(0, t.leading_lf), std::string(t.leading_lf, '\n'));
    // Rules out a further line feed, which makes the leading count exact. If the text ended right
    // here, substr would give an empty view, which also differs from a line feed.
    ASSERT_NE(t.text.substr(t.leading_lf, 1), "\n");
    // With the leading line feeds gone, index 0 is the first line with text, as the head lists
    // expect.
    const auto lines = split_lines(t.text.substr(t.leading_lf));
    if (t.line_count != 0) {
      EXPECT_EQ(lines.size(), t.line_count);
    }
    // Guards both loops below. With fewer lines than this the head loop could read past the end,
    // and the unsigned subtraction for the tail could wrap round. It also keeps head and tail from
    // overlapping.
    ASSERT_GE(lines.size(), t.head.size() + t.tail.size());
    for (std::size_t i = 0; i < t.head.size(); ++i) EXPECT_EQ(lines[i], t.head[i]) << "line " << i + 1;
    for (std::size_t i = 0; i < t.tail.size(); ++i) {
      const std::size_t at = lines.size() - t.tail.size() + i;
      EXPECT_EQ(lines[at], t.tail[i]) << "line " << at + 1;
    }
  }
}

// The one line of our own wording in each FBA task text: its size, and the rules it shows.
TEST(BuiltinTextsTest, TheGoodExampleLinesOfTheFbaTaskTexts) {
  // This text has no leading line feeds, so it is split as it stands and the indexes agree with
  // the table row.
  const auto descriptive = split_lines(texts::kFbaDescriptiveTask);
  // Index 12 follows the 12 head lines of the table row. A rule added above it moves the example,
  // and this index has to move along.
  const std::string_view narrative = descriptive.at(12);
  EXPECT_EQ(narrative.size(), 796u);
  // The quotation marks belong to the text and count towards the 796 bytes.
  EXPECT_TRUE(narrative.starts_with('"') && narrative.ends_with('"'));
  // The task forbids percentages, so its own good example must not show one.
  EXPECT_EQ(narrative.find('%'), std::string_view::npos);

  const auto section = split_lines(texts::kFbaSectionTask);
  // Index 14 follows the opening json fence, the last of the 14 head lines. The example has to
  // stay on one line, because only this line is handed to the parser.
  const std::string_view json_line = section.at(14);
  EXPECT_EQ(json_line.size(), 1306u);
  const Json example = Json::parse(json_line);
  ASSERT_TRUE(example.at("clauses").is_array());
  bool prose = true;  // prose and slots alternate, prose first and last
  for (const Json& clause : example["clauses"]) {
    // A null slotId marks prose and anything else marks a slot. The expected kind depends on the
    // position alone, so two neighbours of the same kind fail at the second one.
    EXPECT_EQ(clause.at("slotId").is_null(), prose) << clause.dump();
    EXPECT_TRUE(clause.at("text").is_string());
    prose = !prose;
  }
  // The flag ends false only after an odd number of clauses. Prose, slot, prose takes it from true
  // to false, true and false. An empty list would leave it true and fail here, although the loop
  // had nothing to check.
  EXPECT_FALSE(prose);
}

// The example portraits follow their system text: plain prose in paragraphs, no markdown.
TEST(BuiltinTextsTest, ExamplePortraitsArePlainParagraphs) {
  // A new example portrait has to be added to this list as well as to the table, since neither
  // test finds the texts by itself.
  for (std::string_view example : {texts::kTwoSessionExample, texts::kTwoSessionPeerExample, texts::kFourSessionExample,
                                   texts::kSixSessionAbcExample, texts::kEightSessionExample}) {
    // Drops the single leading line feed that the table test requires of the examples. Left in, it
    // would move each index by one and swap the roles of even and odd lines.
    const auto lines = split_lines(example.substr(1));
    // Six lines are the opening marker, a blank, a paragraph, a blank, a second paragraph and the
    // closing marker, so a portrait needs at least two paragraphs.
    ASSERT_GE(lines.size(), 6u);
    // Starts behind the opening marker and its blank line and stops before the last line, the
    // closing marker. With six lines, i runs over 2, 3 and 4.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
      // Paragraphs stand on even indexes and blanks on odd ones. A line break inside a paragraph
      // or a doubled blank line breaks this pattern.
      const bool paragraph = (i % 2) == 0;
      EXPECT_EQ(lines[i].empty(), !paragraph) << example;
      // Looks at the whole line, so an asterisk or hash sign in the middle of a sentence fails
      // too.
      EXPECT_EQ(lines[i].find_first_of("*#"), std::string_view::npos) << lines[i];
      // Only the start of the line counts here; a dash within a sentence is allowed.
      EXPECT_FALSE(lines[i].starts_with("- ")) << lines[i];
    }
  }
}

}  // namespace
}  // namespace palisor::prompts
