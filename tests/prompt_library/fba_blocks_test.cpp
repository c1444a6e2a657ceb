// The FBA blocks: the prior document's tail cut by UTF-16 code units, the definition lines with
// their per-session runs and labels, settings and counts, and the qualitative context.
#include "prompt_library/fba/fba_blocks.hpp"

#include "ai_inputs/read_input.hpp"

#include <gtest/gtest.h>

namespace palisor::prompt_library::fba {
namespace {

using ai_inputs::SessionDefinition;

// The heading ends in a line break because heading and text are added as one list entry, not as
// two.
constexpr std::string_view kPriorHeading = "Prior document context (for tone consistency only, do NOT copy from this):\n";
constexpr std::string_view kWarning =
    "Interpret each session's evidence only under the definition listed for that session. Do not apply one "
    "session's definition to another session.";

// Starts from a list that already has a line, so the results show that rendering appends and
// leaves earlier lines alone.
LineList prior(const std::optional<std::string>& text) {
  LineList lines{"before"};
  render_prior_context(lines, text);
  return lines;
}

TEST(FbaBlocks, PriorContextKeepsTheLast1500CodeUnits) {
  EXPECT_EQ(prior(std::nullopt), LineList{"before"});
  // U+3000, the ideographic space, counts as blank too, and a blank document adds no heading at
  // all. Blankness is only a test: the next check keeps the final line break of "short".
  EXPECT_EQ(prior(" \n\t\u3000"), LineList{"before"});
  EXPECT_EQ(prior("short\n"), (LineList{"before", std::string(kPriorHeading) + "short\n"}));

  // One unit over the limit: of 1501 units the leading X is dropped.
  const std::string ascii = "X" + std::string(1500, 'a');
  EXPECT_EQ(prior(ascii), (LineList{"before", std::string(kPriorHeading) + std::string(1500, 'a')}));

  // U+1F600 is two code units; the cut keeps only its second half, which becomes U+FFFD.
  const std::string cut_pair = "x\U0001F600" + std::string(1499, 'b');
  EXPECT_EQ(prior(cut_pair), (LineList{"before", std::string(kPriorHeading) + "\uFFFD" + std::string(1499, 'b')}));
  // A pair kept whole stays, and "é" counts as one code unit.
  const std::string whole_pair = "\u00e9\U0001F600" + std::string(1498, 'c');
  EXPECT_EQ(prior(whole_pair), (LineList{"before", std::string(kPriorHeading) + "\U0001F600" + std::string(1498, 'c')}));
}

// Takes the reference before the date, the way the cases read best, while the struct is filled
// with the date first. Swapping the two here would exchange the labels without a compile error,
// since both have the same type.
SessionDefinition entry(std::optional<std::string> ref, std::optional<std::string> date,
                        std::optional<std::string> definition) {
  return {std::nullopt, std::move(date), std::move(ref), std::move(definition)};
}

LineList definitions(const std::optional<std::string>& definition, const std::vector<SessionDefinition>& history) {
  LineList lines;
  render_session_definitions(lines, "DEFINITION", definition, history);
  return lines;
}

TEST(FbaBlocks, DefinitionsWithoutHistoryOrWithOneDefinition) {
  // With no history the definition is written as it stands, so three spaces survive; only an empty
  // or absent one becomes "Not provided".
  EXPECT_EQ(definitions("   ", {}), LineList{"DEFINITION:    "});
  EXPECT_EQ(definitions("", {}), LineList{"DEFINITION: Not provided"});
  EXPECT_EQ(definitions(std::nullopt, {}), LineList{"DEFINITION: Not provided"});
  // Once there is a history, the separate definition is ignored, even when the single entry has
  // none, as the next check shows. History texts have their spaces collapsed and their ends
  // trimmed.
  EXPECT_EQ(definitions("ignored", {entry("S1", std::nullopt, "  hits \t  peers ")}), LineList{"DEFINITION: hits peers"});
  EXPECT_EQ(definitions("ignored", {entry("S1", std::nullopt, std::nullopt)}), LineList{"DEFINITION: Not provided"});
  // Blank and absent definitions are both absent once normalised; word spacing does not matter.
  EXPECT_EQ(definitions(std::nullopt, {entry("S1", {}, " "), entry("S2", {}, std::nullopt)}),
            LineList{"DEFINITION: Not provided"});
  EXPECT_EQ(definitions(std::nullopt, {entry("S1", {}, "a  b"), entry("S2", {}, "a b ")}), LineList{"DEFINITION: a b"});
}

TEST(FbaBlocks, DefinitionHistoryRunsAndTheirLabels) {
  // Only neighbouring sessions with the same definition form a run. The A of S4 gets its own line
  // because B lies between, which keeps the history in session order.
  EXPECT_EQ(definitions("ignored", {entry("S1", {}, "A"), entry("S2", {}, "A"), entry("S3", {}, "B"),
                                    entry("S4", {}, "A")}),
            (LineList{"DEFINITION: Varies by session", std::string(kWarning), "Definition history:", "- S1 \u2013 S2: A",
                      "- S3: B", "- S4: A"}));
  // A label is the reference, else the date; a run with one labelled end uses that label alone.
  // With none, the position of its first session in the list serves: two runs of two come before
  // the last one, which therefore starts at 7. Absent and empty definitions join into one run
  // there.
  EXPECT_EQ(definitions(std::nullopt, {entry(std::nullopt, "2024-03-01", "A"),  // labelled by its date
                                       entry(" ", "2024-03-02", "B"),           // blank reference: no label
                                       entry("S3", {}, "C"), entry({}, {}, "C"), // run labelled by its first
                                       entry({}, {}, "D"), entry("S6", {}, "D"), // run labelled by its last
                                       entry({}, {}, std::nullopt), entry({}, " ", "")}),  // Session 7
            (LineList{"DEFINITION: Varies by session", std::string(kWarning), "Definition history:",
                      "- 2024-03-01: A", "- Session 2: B", "- S3: C", "- S6: D", "- Session 7: Not provided"}));
}

TEST(FbaBlocks, SettingsAndCounts) {
  EXPECT_EQ(join_or_unspecified({}), "unspecified");
  // The check is on the joined text, not on the list: one empty name joins to nothing, but two
  // leave the separator and pass through.
  EXPECT_EQ(join_or_unspecified({""}), "unspecified");
  EXPECT_EQ(join_or_unspecified({"", ""}), ", ");
  EXPECT_EQ(join_or_unspecified({"Math", "Gym"}), "Math, Gym");
  EXPECT_EQ(count_or_undefined(-3), "-3");
  EXPECT_EQ(count_or_undefined(0), "0");
  // Only an absent count is "undefined"; 0 above is a real count.
  EXPECT_EQ(count_or_undefined(std::nullopt), "undefined");
}

ai_inputs::QualitativeContext context_from(std::string_view json) {
  auto context = ai_inputs::read_input<ai_inputs::QualitativeContext>(Json::parse(json));
  EXPECT_TRUE(context) << context.error();
  return context.value_or(ai_inputs::QualitativeContext{});
}

TEST(FbaBlocks, QualitativeContext) {
  // Absent lists and empty lists both give an empty text, without headings.
  EXPECT_EQ(render_qualitative_context(context_from("{}")), "");
  EXPECT_EQ(render_qualitative_context(context_from(R"({"sessionNotes":[],"illustrativeEvents":[]})")), "");
  // The blank line before the events heading is written even when no session notes come first. A
  // missing behaviour description is filled with "(target behavior)" so that the chain keeps its
  // middle step.
  EXPECT_EQ(render_qualitative_context(context_from(
                R"({"illustrativeEvents":[{"sessionRef":"S2","antecedentText":"asked to start work",
                    "consequenceText":"task removed"}]})")),
            "\nILLUSTRATIVE ABC SEQUENCES (representative events with observer descriptions):\n"
            "  [S2] \u2192 A: asked to start work \u2192 B: (target behavior) \u2192 C: task removed");
  // The two sections treat an empty reference differently. In the notes it is used as it is,
  // giving "[]" despite the date, and only an absent one falls back to the date and then to
  // "undefined". For an event it removes the bracket altogether. An empty antecedent drops its
  // step, and an empty behaviour gets the placeholder.
  EXPECT_EQ(render_qualitative_context(context_from(
                R"({"sessionNotes":[{"sessionRef":"","date":"2024-03-01","notes":["a","b"]},
                                    {"date":"2024-03-02","notes":[]},{"notes":["c"]}],
                    "illustrativeEvents":[{"sessionRef":"","date":"2024-03-01","behaviorDescription":"hit",
                                           "antecedentText":""},{"date":"2024-03-02","behaviorDescription":""}]})")),
            "SESSION CONTEXT (observer notes \u2014 use descriptive language only, cite the session date):\n"
            "  [] a; b\n"
            "  [2024-03-02] \n"
            "  [undefined] c\n"
            "\n"
            "ILLUSTRATIVE ABC SEQUENCES (representative events with observer descriptions):\n"
            "  B: hit\n"
            "  [2024-03-02] \u2192 B: (target behavior)");
}

}  // namespace
}  // namespace palisor::prompt_library::fba
