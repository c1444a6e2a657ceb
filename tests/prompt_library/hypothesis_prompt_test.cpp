// The FBA hypothesis prompt as whole texts in its single, competing and context-split modes, with
// pack texts that hold placeholders (a student named "{beh}" and a payoff holding "{primary}" are
// written as they stand); each failure text in check order; the behaviour phrase and the words.
#include "prompt_library/fba/hypothesis_prompt.hpp"

#include "prompt_library/fba/behavior_phrase.hpp"
#include "ai_inputs/read_input.hpp"

#include <gtest/gtest.h>

namespace palisor::prompt_library::fba {
namespace {

using ai_inputs::FbaHypothesisPromptInput;

// Each text carries its own label, so the output shows which one was chosen. Several also hold
// placeholders that their mode does not fill, and the expected texts keep those in braces; adding
// or removing a placeholder here therefore changes what the tests prove.
const HypothesisPromptSet kHypothesisPrompts{
    .system = "[system]",
    .sentence_2_sensory = "[s2 sensory {first} {beh}]",
    .sentence_3_in_setting = "[s3 setting {first} {beh}]",
    .sentence_3_plain = "[s3 {first} {beh} {total}]",
    .sentence_4 = "[s4 {first}]",
    .write_context_split = "[write split {count} {first} {beh}]",
    .write_competing = "[write competing {first} {beh} {total} {count}]",
    .write_single = "[write single {first} {beh} {count}]",
    .rival_tie_instruction = "[tie {payoff} over {primary} {first}]",
    .condition_clause_verbatim = " (verbatim)",
    .exact_wording_verbatim = " (exact)",
    .exact_wording_verbatim_sentence4 = " (exact s4)",
};

// Expected word for word under "Definition: Varies by session", which is written when the history
// holds definitions that still differ after white space is evened out.
constexpr std::string_view kHypothesisWarning =
    "Interpret each session's evidence only under the definition listed for that session. Do not apply one "
    "session's definition to another session.";

// As a failed read falls back to a default input, a case can go on to report a renderer error too;
// the read error recorded first is the one to look at.
FbaHypothesisPromptInput input_from(std::string_view json) {
  auto input = ai_inputs::read_input<FbaHypothesisPromptInput>(Json::parse(json));
  EXPECT_TRUE(input) << input.error();
  return input.value_or(FbaHypothesisPromptInput{});
}

// Every successful call also checks the system message and the user role, so the tests below
// compare the user text alone. A failed build or a wrong message count gives an empty string
// before any element is reached, and the caller's comparison then fails as well.
std::string user_text(std::string_view json) {
  auto messages = render_fba_hypothesis_prompt(input_from(json), kHypothesisPrompts);
  EXPECT_TRUE(messages) << messages.error();
  if (!messages || messages->size() != 2) return {};
  EXPECT_EQ(messages->at(0), (ChatMessage{"system", "[system]"}));
  EXPECT_EQ(messages->at(1).role, "user");
  return messages->at(1).content;
}

// The marker "(built)" lets a table list inputs that must succeed beside those that must fail,
// with one comparison for both.
std::string failure(std::string_view json) {
  auto messages = render_fba_hypothesis_prompt(input_from(json), kHypothesisPrompts);
  return messages ? std::string("(built)") : messages.error();
}

// The required members with the given ones after them.
std::string with(std::string_view members) {
  // Added members come last so that a repeated name overrides the required one: the competing test
  // passes "sessionCount":3 and gets "across 3 sessions", not 2. This relies on the JSON reader
  // keeping the last of two equal names. The comma is left out for empty members, as a trailing
  // one would make the JSON invalid.
  return std::string(R"({"firstName":"Sam","behavior":"Hitting","eventCount":3,"sessionCount":2,"settings":[],)"
                     R"("primaryFunc":"escape")") +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}

// No mode is given, so the single mode applies and the rival labels are ignored. The name "{beh}"
// proves that inserted values are not scanned again: filling {first} and then {beh} over the
// result would put the behaviour phrase where the name belongs. {count} and {total} stay in braces
// because this mode gives them no value.
TEST(HypothesisPrompt, SingleModeForAStudentNamedAfterAPlaceholder) {
  // Details to keep: pronouns are trimmed before they go in parentheses, a count of 1 reads
  // "recorded once", and an empty event part reads "(not recorded)". The heading takes 5 from
  // eventTotal and 1 from the number of rows given, so the two may differ.
  EXPECT_EQ(user_text(R"({"firstName":"{beh}","studentPronouns":" he/him ","behavior":"Out of seat",
      "definition":"leaves seat","eventCount":5,"sessionCount":2,"settings":["Math","Gym"],"primaryFunc":"escape",
      "conditionClause":"when asked","topAntecedentProse":"asked to work","topConsequence":"work removed",
      "consistency":"4 of 5","mixedAlternative":{"proses":["peer laughs"],"count":1},
      "eventRows":[{"before":"demand","behavior":"","after":"removed"}],"eventTotal":5,
      "hypothesisTail":"maintained by escape","rivalLabels":["ignored"]})"),
            "--- FRAMING ---\n"
            "Student: {beh} (he/him)\n"
            "Behavior: Out of seat\n"
            "Definition: leaves seat\n"
            "Events: 5 across 2 sessions\n"
            "Settings: Math, Gym\n"
            "Condition clause (verbatim): when asked\n"
            "\n"
            "--- PATTERN ---\n"
            "Typical antecedent (prose): asked to work\n"
            "Consequence meaning (sparse fallback): work removed\n"
            "Consequence consistency: 4 of 5\n"
            "Also repeated: peer laughs (recorded once)\n"
            "Recorded events (5 in this scope; 1 with notes shown):\n"
            "- Before: demand | Behavior: (not recorded) | After: removed\n"
            "\n"
            "--- FUNCTION ---\n"
            "Primary function: escape\n"
            "Hypothesis tail (exact): maintained by escape\n"
            "\n"
            "[write single {beh} out-of-seat behavior {count}]\n"
            "\n"
            "[s3 {beh} out-of-seat behavior {total}]");
}

// The definitions of S1 and S2 differ by one space and merge into a range, while S3 stays apart,
// so two distinct definitions remain and the warning appears. The consequence, its consistency and
// the mixed alternative are left out in this mode, which the "hidden" values would reveal.
TEST(HypothesisPrompt, CompetingModeWithSensoryLaneAndATie) {
  // The tie line comes from the second rival, the one flagged true. Its {primary} is the tail
  // without "maintained by ", giving "escape from demands", while the same placeholder inside the
  // payoff stays as data. {total} is the number of rivals plus three, so two rivals give "five".
  // The sensory text goes between the writing instruction and sentence 3, with its own
  // placeholders unfilled.
  EXPECT_EQ(user_text(with(R"("sessionCount":3,"sensoryLane":true,"topAntecedentProse":"asked to work",
      "topConsequence":"hidden","consistency":"hidden","mixedAlternative":{"proses":["x"],"count":2},
      "definitionHistory":[{"sessionRef":"S1","definition":"hits peers"},{"sessionRef":"S2","definition":"hits  peers"},
                           {"sessionRef":"S3","definition":"kicks"}],
      "mode":"competing","hypothesisTail":"maintained by escape from demands","rivalLabels":["a","b"],
      "rivalTies":[false,true],"rivalPayoffs":["attention","{primary} access"])")),
            "--- FRAMING ---\n"
            "Student: Sam\n"
            "Behavior: Hitting\n"
            "Definition: Varies by session\n" +
                std::string(kHypothesisWarning) +
                "\n"
                "Definition history:\n"
                "- S1 \u2013 S2: hits peers\n"
                "- S3: kicks\n"
                "Events: 3 across 3 sessions\n"
                "Settings: unspecified\n"
                "\n"
                "--- PATTERN ---\n"
                "Typical antecedent (prose): asked to work\n"
                "\n"
                "--- FUNCTION ---\n"
                "Primary function: escape\n"
                "Hypothesis tail (exact): maintained by escape from demands\n"
                "Rival payoff (exact s4): attention\n"
                "Rival payoff (exact s4): {primary} access\n"
                "[tie {primary} access over escape from demands {first}]\n"
                "\n"
                "[write competing Sam hitting five {count}]\n"
                "\n"
                "[s2 sensory {first} {beh}]\n"
                "\n"
                "[s3 Sam hitting {total}]\n"
                "\n"
                "[s4 {first}]");
}

// A history with a single definition replaces the plain definition member and needs no warning;
// its white space is trimmed and collapsed to "hits peers". No hypothesisTail is given, because
// this mode takes its tails from the statements.
TEST(HypothesisPrompt, ContextSplitModeIgnoresTheSingleModeFields) {
  // The statement arrays are parallel, with entry i of each belonging to statement i. Null and the
  // empty string both drop their line, so statement 2 keeps its heading and anchor and nothing
  // else. The two alternatives share the one count of 3, hence "each recorded 3 times".
  EXPECT_EQ(user_text(with(R"("behavior":"Off-task","studentPronouns":"   ","settings":["Math"],
      "definition":"ignored","definitionHistory":[{"sessionRef":"S1","definition":"  hits   peers "}],
      "conditionClause":"hidden","sensoryLane":true,"topAntecedentProse":"hidden","eventTotal":9,
      "mode":"context_split","statements":[{"anchor":"in math"},{"anchor":"at recess"}],
      "statementAntecedentProses":["asked",null],"statementConsequences":["removed",""],
      "statementConsistencies":[null,null],"statementTails":["maintained by escape",""],
      "statementMixedAlternatives":[{"proses":["a","b"],"count":3},null],
      "statementEventRows":[[{"before":"x","behavior":"y","after":"z"}],[]],"statementEventTotals":[2,0])")),
            "--- FRAMING ---\n"
            "Student: Sam\n"
            "Behavior: Off-task\n"
            "Definition: hits peers\n"
            "Events: 3 across 2 sessions\n"
            "Settings: Math\n"
            "\n"
            "--- PATTERN ---\n"
            "Statement 1:\n"
            "Typical antecedent (prose): asked\n"
            "Consequence meaning (sparse fallback): removed\n"
            "Also repeated: a; b (each recorded 3 times)\n"
            "Recorded events (2 in this scope; 1 with notes shown):\n"
            "- Before: x | Behavior: y | After: z\n"
            "Statement 2:\n"
            "\n"
            "--- FUNCTION ---\n"
            "Primary function: escape\n"
            "Statement 1 anchor (exact): in math\n"
            "Statement 1 hypothesis tail (exact): maintained by escape\n"
            "Statement 2 anchor (exact): at recess\n"
            "\n"
            "[write split TWO Sam off-task behavior]\n"
            "\n"
            "[s3 setting Sam off-task behavior]");
}

TEST(HypothesisPrompt, CountWordsAndThePrimaryPayoff) {
  const auto contains = [](const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  };
  // With no statements, and with one in the next case, the count word is MULTIPLE; the split test
  // above gets TWO from two statements.
  EXPECT_TRUE(contains(user_text(with(R"("mode":"context_split")")), "[write split MULTIPLE Sam hitting]"));
  EXPECT_TRUE(contains(user_text(with(R"("mode":"context_split","statements":[{"anchor":"a"}],
      "statementTails":[null],"statementConsistencies":[null],"statementAntecedentProses":[null],
      "statementConsequences":[null],"statementEventRows":[[]],"statementEventTotals":[0],
      "statementMixedAlternatives":[null])")),
                       "[write split MULTIPLE Sam hitting]"));
  // The prefix "maintained by " is matched with its case, so a tail starting with a capital yields
  // an empty primary payoff and leaves two spaces after "over".
  EXPECT_TRUE(contains(user_text(with(R"("mode":"competing","hypothesisTail":"Maintained by escape",
      "rivalLabels":["1","2","3","4","5"],"rivalTies":[true,false,false,false,false],
      "rivalPayoffs":["p","p","p","p","p"])")),
                       "[tie p over  {first}]\n"));
  // Five rivals plus three give 8, written as a digit, where smaller totals in these tests are
  // words.
  EXPECT_TRUE(contains(user_text(with(R"("mode":"competing","hypothesisTail":"maintained by escape",
      "rivalLabels":["1","2","3","4","5"],"rivalTies":[false,false,false,false,false],
      "rivalPayoffs":["p","p","p","p","p"])")),
                       "[write competing Sam hitting 8 {count}]"));
  // Leaving out all three rival lists is accepted in competing mode: their lengths agree at zero,
  // and the total is then three.
  EXPECT_TRUE(contains(user_text(with(R"("mode":"competing","hypothesisTail":"maintained by escape")")),
                       "[write competing Sam hitting three {count}]"));
  // Event rows: a total without rows gives the heading alone; negative counts are written as given.
  EXPECT_TRUE(contains(user_text(with(R"("hypothesisTail":"t","eventTotal":5,
      "mixedAlternative":{"proses":["a","b"],"count":-1})")),
                       "Also repeated: a; b (each recorded -1 times)\nRecorded events (5 in this scope; 0 with notes "
                       "shown):\n\n--- FUNCTION ---"));
}

// Several inputs break more than one rule, so each expected text also fixes which check comes
// first. Reordering the checks would change the reported error even if every rule still held.
TEST(HypothesisPrompt, FailuresInCheckOrder) {
  // The case with one tie for two labels and no tail must report the tail, so that check precedes
  // the lengths. Lengths come before contents, and a null and an empty payoff give the same error.
  // An unknown mode such as "banana" follows the single mode's rule but is named as given. The
  // strings are owned because with() returns temporaries.
  const std::pair<std::string, std::string_view> cases[] = {
      {with(""), "hypothesis mode single requires a hypothesis_tail"},
      {with(R"("mode":"banana","hypothesisTail":"")"), "hypothesis mode banana requires a hypothesis_tail"},
      {with(R"("mode":"context_split","statements":[{"anchor":"a"},{"anchor":"b"}],
          "statementTails":[null,null],"statementConsistencies":[null,null],"statementAntecedentProses":[null,null],
          "statementConsequences":[null,null],"statementEventRows":[[],[]],"statementEventTotals":[0],
          "statementMixedAlternatives":[null,null])"),
       "context_split hypothesis: every per-statement array must have 2 entries"},
      {with(R"("mode":"competing","rivalLabels":["a","b"],"rivalTies":[true],"rivalPayoffs":["x"])"),
       "hypothesis mode competing requires a hypothesis_tail"},
      {with(R"("mode":"competing","hypothesisTail":"t","rivalLabels":["a","b"],"rivalTies":[true,false],
          "rivalPayoffs":["x"])"),
       "competing hypothesis: rival_payoffs (1) and rival_ties (2) must be parallel to rival_labels (2)"},
      {with(R"("mode":"competing","hypothesisTail":"t","rivalLabels":["a","b","c"],"rivalTies":[true,false,true],
          "rivalPayoffs":["x",null,"z"])"),
       "competing hypothesis: every rival payoff must be present and non-empty"},
      {with(R"("mode":"competing","hypothesisTail":"t","rivalLabels":["a"],"rivalTies":[true],"rivalPayoffs":[""])"),
       "competing hypothesis: every rival payoff must be present and non-empty"},
      // Mode texts match byte for byte: "Competing" is the single mode and its rival lists are not checked.
      {with(R"("mode":"Competing","hypothesisTail":"t","rivalLabels":["a"])"), "(built)"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(failure(json), error) << json;
}

// A phrase with a connector word is joined by hyphens, lower-cased and followed by "behavior";
// without one, just the first letter is lowered. A capital after the first letter keeps the text
// whole, as in "SIB", unless it belongs to a connector: "Run  AT\tpeers" splits into three words,
// AT is lowered, and the result is "run-at-peers behavior". Existing hyphens split words too, so
// "out-of-seat" and "Out of seat" agree.
TEST(HypothesisPrompt, BehaviorPhrase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"Hitting", "hitting"},
      {"SIB", "SIB"},
      {"Physical Aggression", "Physical Aggression"},
      {"Out of seat", "out-of-seat behavior"},
      {"out-of-seat", "out-of-seat behavior"},
      {"Off-task", "off-task behavior"},
      {"Talking out.", "talking-out. behavior"},
      {"Elopement", "elopement"},
      {"Task-avoidance", "task-avoidance"},
      {"Run  AT\tpeers", "run-at-peers behavior"},
      {"Leaving TO go", "leaving-to-go behavior"},
      {"\u00c9lan", "\u00e9lan"},            // a letter beyond ASCII lower-cased
      {"\u0130mza", "i\u0307mza"},           // full mapping: one character becomes two
      {"\u00e9L\u00c9VE", "\u00e9L\u00c9VE"},  // a later upper-case character keeps the text
      {"\u00c9crit \u00c9N ligne", "\u00c9crit \u00c9N ligne"},
  };
  for (const auto& [behavior, phrase] : cases) EXPECT_EQ(behavior_phrase(behavior), phrase) << behavior;
}

TEST(HypothesisPrompt, ConnectorWords) {
  // Case is ignored, and commas and full stops are stripped from the ends before the comparison,
  // so "from,." is read as "from".
  for (const std::string_view word : {"of", "On", "IN", "at,", ".out.", "OFF", "from,.", "To"}) {
    EXPECT_TRUE(is_connector_word(word)) << word;
  }
  // The whole word must match, so "into" and "toe" fail. A hyphen is not stripped, which rules out
  // "-to", and nothing is left of ",." to compare.
  for (const std::string_view word : {"", ",.", "into", "o-f", "toe", "-to"}) EXPECT_FALSE(is_connector_word(word)) << word;
}

}  // namespace
}  // namespace palisor::prompt_library::fba
