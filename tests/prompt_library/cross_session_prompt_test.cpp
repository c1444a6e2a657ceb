// The cross-session summary prompt as whole texts: one session in the descriptive mode, many
// sessions over phases in the intervention mode, and missing values of each shape; the mode and
// flavour table; the date range, phase and pronoun rules; and the unrenderable chain values.
#include "prompt_library/cross_session_summary/cross_session_prompt.hpp"

#include "prompt_library/cross_session_summary/chain_values.hpp"
#include "prompt_library/cross_session_summary/cross_session_labels.hpp"
#include "ai_inputs/read_input.hpp"

#include <gtest/gtest.h>

#include "fixture_pack.hpp"

namespace palisor::prompt_library::cross_session_summary {
namespace {

using ai_inputs::CrossSessionSummaryInput;

// Builds the prompt set on the first call and shares it between the tests. The fixture texts show
// up as bracketed keys such as [cross.intro], so an expected message reveals which piece went
// where. EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one.
const CrossSessionPromptSet& prompts() {
  static const CrossSessionPromptSet set = [] {
    auto pack = parse_policy_pack(testing::kFixturePack);
    EXPECT_TRUE(pack) << pack.error();
    auto built = cross_session_prompts_from_pack(*pack);
    EXPECT_TRUE(built) << built.error();
    return built.value_or(CrossSessionPromptSet{});
  }();
  return set;
}

// Goes through the typed input reader, so absent members reach the renderer in the form that
// reader gives them. A failed read is recorded as a test failure and the test goes on with an
// empty input.
CrossSessionSummaryInput input_from(std::string_view json) {
  auto input = ai_inputs::read_input<CrossSessionSummaryInput>(Json::parse(json));
  EXPECT_TRUE(input) << input.error();
  return input.value_or(CrossSessionSummaryInput{});
}

// Both messages of a prompt that must build, as "system" then "user" content.
std::pair<std::string, std::string> built(std::string_view json) {
  auto messages = render_cross_session_summary_prompt(input_from(json), prompts());
  EXPECT_TRUE(messages) << messages.error();
  // Leaves before the at() calls when there are no messages or not exactly two; the pair of empty
  // strings then fails the caller's comparisons instead of throwing.
  if (!messages || messages->size() != 2) return {};
  EXPECT_EQ(messages->at(0).role, "system");
  EXPECT_EQ(messages->at(1).role, "user");
  return {messages->at(0).content, messages->at(1).content};
}

// Returns the error text of a prompt that must not build. An unexpected success comes back as
// "(built)", which matches no expected error and is easy to spot in the test output.
std::string failure(std::string_view json) {
  auto messages = render_cross_session_summary_prompt(input_from(json), prompts());
  return messages ? std::string("(built)") : messages.error();
}

TEST(CrossSessionPrompt, OneSessionDescriptive) {
  // No mode is given, so the descriptive one applies, and behaviours without ABC data make it the
  // "interval" flavour. Equal start and end dates give a label with a single date, and a behaviour
  // seen in one session (n = 1) gets one occurrence figure, 37.5 rounded to 38%, in place of mean
  // and range.
  const auto [system, user] = built(R"j({"studentName":"Sam","studentPronouns":"he/him","dateRange":"2024-03-05",
      "sessionCount":1,
      "phaseStats":[{"phase":"Baseline","startDate":"2024-03-05","endDate":"2024-03-05",
                     "behaviors":[{"name":"Off-task","mean":37.5,"sd":0,"min":37.5,"max":37.5,"n":1}]}],
      "sessionDigests":[{"date":"2024-03-05","digest":"Sam (he/him) left the room","context":" Math "}]})j");
  EXPECT_EQ(system, "[cross.role_descriptive_interval]");
  // The message is compared whole, so blank lines and indentation count. The context " Math " is
  // trimmed, the pronouns after the name disappear from the digest but stay in the student line,
  // and the phase name "Baseline" gives way to its dates.
  EXPECT_EQ(user,
            "[cross.example_descriptive_interval]\n\n[cross.template_descriptive_interval]\n\n"
            "[cross.intro]<cross_session>\n"
            "  <context>\n"
            "    Student: Sam (he/him)\n"
            "    Date range: March 5, 2024\n"
            "    Sessions: 1\n"
            "  </context>\n"
            "\n"
            "  <data_volume_note>[cross.data_volume_note_few]</data_volume_note>\n"
            "\n"
            "<session_summaries>\n"
            "  <session date=\"March 5\" context=\"Math\">\n"
            "    Sam left the room\n"
            "  </session>\n"
            "</session_summaries>\n"
            "\n"
            "<phase_data>\n"
            "  <phase label=\"March 5 (1 session)\">\n"
            "    <behavior name=\"Off-task\">\n"
            "      Interval occurrence: 38% (1 session)\n"
            "    </behavior>\n"
            "  </phase>\n"
            "</phase_data>\n"
            "</cross_session>\n"
            "\n"
            "[cross.rules_core][cross.rules_footer_descriptive_suffix]");
}

// Covers what the intervention mode writes differently: phases under their own names, standard
// deviations, trends, the PND and level change blocks and the baseline narrative. The session
// digest is supplied to show that this mode leaves it out.
TEST(CrossSessionPrompt, ManySessionsOverPhasesInInterventionMode) {
  // The numbers are picked for their rounding. 5.125 is exact in binary and prints as 5.12, the
  // even neighbour; 1.005 is stored slightly below its written value and prints as 1.00. A mean of
  // 0.3 becomes "under 1%", yet a minimum of 0 stays 0. The change of -12.5 rounds away from zero
  // to -13%, while the PND of 62.5 keeps its decimal. Chain entries may be bare strings or objects
  // holding a "tag" or a "pair".
  const auto [system, user] = built(R"j({"studentName":"Ana & Bo","dateRange":"2024-03-05 to 2024-04-10",
      "sessionCount":12,"mode":"intervention",
      "phaseStats":[
        {"phase":"Baseline","sessionCount":4,
         "behaviors":[{"name":"Hit","mean":40.25,"sd":5.125,"min":30,"max":50,"n":4}],
         "regression":[{"name":"Hit","direction":"increasing","slope":1.005}]},
        {"phase":"Intervention","behaviors":[{"name":"Hit","mean":0.3,"sd":0.4,"min":0,"max":1,"n":8},
                                             {"name":"Kick","mean":12,"sd":0,"min":12,"max":12,"n":1}]},
        {"phase":"Maintenance <B>","regression":[{"name":"Hit","direction":"flat","slope":-0.25}]}],
      "pndData":[{"name":"Hit","pnd":100.0,"fromPhase":"Baseline","toPhase":"Intervention"},
                 {"name":"Hit","pnd":62.5,"fromPhase":"Intervention","toPhase":"Maintenance"}],
      "levelChanges":[{"name":"Hit","direction":"decrease","percentChange":-12.5,"fromPhase":"Baseline",
                       "toPhase":"Intervention"},
                      {"name":"Kick","direction":"increase","fromPhase":"Intervention","toPhase":"Maintenance"}],
      "abcChainData":[{"behavior":"Hit","total":12,"topChain":"demand → hit → escape",
                       "antecedents":[{"tag":"demand","count":4},"transition"],
                       "consequences":[{"pair":"escape","count":1}]}],
      "baselineNarrative":"Before support, hits were daily.\n",
      "sessionDigests":[{"date":"2024-03-05","digest":"never shown"}]})j");
  // The intervention role has no flavour suffix, although interval and ABC data are both present.
  EXPECT_EQ(system, "[cross.role_intervention]");
  // Names are escaped, so "Ana & Bo" and "Maintenance <B>" cannot break the markup. A level change
  // without a percentage is written as "undefined (zero baseline)". With 12 instances in total, 4
  // give 33% and 1 gives 8%; the bare string "transition" has no count to show. The narrative
  // keeps its own line break and gets one more, hence the blank line before the closing tag.
  EXPECT_EQ(user,
            "[cross.intervention_scaffolding]\n\n[cross.example_intervention]\n\n[cross.template_intervention]\n\n"
            "[cross.intro]<cross_session>\n"
            "  <context>\n"
            "    Student: Ana &amp; Bo\n"
            "    Date range: March 5 to April 10, 2024\n"
            "    Sessions: 12\n"
            "  </context>\n"
            "\n"
            "<phase_data>\n"
            "  <phase name=\"Baseline\">\n"
            "    <behavior name=\"Hit\">\n"
            "      Mean: 40% | SD: 5.12 | Range: 30\u201350% | Sessions: 4\n"
            "    </behavior>\n"
            "    <trend name=\"Hit\" direction=\"increasing\" slope=\"1.00\" />\n"
            "  </phase>\n"
            "  <phase name=\"Intervention\">\n"
            "    <behavior name=\"Hit\">\n"
            "      Mean: under 1% | SD: 0.40 | Range: 0\u20131% | Sessions: 8\n"
            "    </behavior>\n"
            "    <behavior name=\"Kick\">\n"
            "      Interval occurrence: 12% (1 session)\n"
            "    </behavior>\n"
            "  </phase>\n"
            "  <phase name=\"Maintenance &lt;B&gt;\">\n"
            "    <trend name=\"Hit\" direction=\"flat\" slope=\"-0.25\" />\n"
            "  </phase>\n"
            "</phase_data>\n"
            "\n"
            "<pnd_data>\n"
            "  <pnd behavior=\"Hit\" value=\"100%\" from=\"Baseline\" to=\"Intervention\" />\n"
            "  <pnd behavior=\"Hit\" value=\"62.5%\" from=\"Intervention\" to=\"Maintenance\" />\n"
            "</pnd_data>\n"
            "\n"
            "<level_changes>\n"
            "  <change behavior=\"Hit\" direction=\"decrease\" percent=\"-13%\" from=\"Baseline\" to=\"Intervention\" />\n"
            "  <change behavior=\"Kick\" direction=\"increase\" percent=\"undefined (zero baseline)\" "
            "from=\"Intervention\" to=\"Maintenance\" />\n"
            "</level_changes>\n"
            "\n"
            "<abc_analysis>\n"
            "  <behavior name=\"Hit\" total_instances=\"12\">\n"
            "    Top chain: demand → hit → escape\n"
            "    Antecedents across sessions: demand (4 of 12 instances, 33%); transition\n"
            "    Consequences across sessions: escape (1 of 12 instances, 8%)\n"
            "  </behavior>\n"
            "</abc_analysis>\n"
            "[cross.baseline_narrative_framing]Before support, hits were daily.\n\n"
            "</cross_session>\n"
            "\n"
            "[cross.rules_core][cross.rules_footer_intervention_suffix]");
}

TEST(CrossSessionPrompt, MissingValuesOfEachShape) {
  // "Intervention" with a capital I is the descriptive mode; interval and ABC data make it "mixed".
  const auto [system, user] = built(R"j({"studentName":" Sam ","mode":"Intervention",
      "phaseStats":[
        {"phase":"P1","behaviors":[{"name":"Hit","mean":-2.4,"sd":1,"min":-3.1,"max":0,"n":5}]},
        {"phase":"P2","startDate":"2024-03-05","endDate":"2024-04-10","sessionCount":1,
         "behaviors":[{"name":"Kick","mean":50,"sd":1,"min":25,"max":75,"n":3}]},
        {"phase":"P3","startDate":"2024-03-05"}],
      "abcChainData":[{"behavior":"Yell","total":9,"antecedents":[],
                       "consequences":[{"tag":"escape","count":4},{"pair":3,"tag":"escape","count":2.0},
                                       {"pair":"demand","count":1},{"tag":"x","count":-1},{"tag":"y"}]}],
      "baselineNarrative":"never shown",
      "pndData":[{"name":"Hit","pnd":1,"fromPhase":"a","toPhase":"b"}],
      "sessionDigests":[{"date":"","digest":"skipped"},{"date":"2024-03-06"},
                        {"date":"2024-03-07","digest":"Sam (she/her) smiled at Sam (age 9)","context":"   "}]})j");
  // All three switches show here: the mode is matched case-sensitively, behaviours count as
  // interval data, and the two kinds of data together select "mixed".
  EXPECT_EQ(system, "[cross.role_descriptive_mixed]");
  // The student line keeps the spaces of " Sam ", while pronoun stripping works with the trimmed
  // name. P1 has no dates and is labelled by its position, with the behaviour's n = 5 as its
  // session count; P2's own count of 1 goes before n = 3; P3 lacks an end date and falls back to
  // its position too. A count of 2.0, a negative one and a missing one each become 0, and a "pair"
  // that is not a string gives way to the "tag". Digests without a date or text are skipped.
  EXPECT_EQ(user,
            "[cross.example_descriptive_mixed]\n\n[cross.template_descriptive_mixed]\n\n"
            "[cross.intro]<cross_session>\n"
            "  <context>\n"
            "    Student:  Sam \n"
            "    Date range: \n"
            "    Sessions: 0\n"
            "  </context>\n"
            "\n"
            "  <data_volume_note>[cross.data_volume_note_few]</data_volume_note>\n"
            "\n"
            "<session_summaries>\n"
            "  <session date=\"March 7\">\n"
            "    Sam smiled at Sam (age 9)\n"
            "  </session>\n"
            "</session_summaries>\n"
            "\n"
            "<phase_data>\n"
            "  <phase label=\"Observation Period 1 (5 sessions)\">\n"
            "    <behavior name=\"Hit\">\n"
            "      Mean: -2% | Range: -3\u20130% | Sessions: 5\n"
            "    </behavior>\n"
            "  </phase>\n"
            "  <phase label=\"March 5\u2013April 10 (1 sessions)\">\n"
            "    <behavior name=\"Kick\">\n"
            "      Mean: 50% | Range: 25\u201375% | Sessions: 3\n"
            "    </behavior>\n"
            "  </phase>\n"
            "  <phase label=\"Observation Period 3 (0 sessions)\">\n"
            "  </phase>\n"
            "</phase_data>\n"
            "\n"
            "<abc_analysis>\n"
            "  <behavior name=\"Yell\" total_instances=\"9\">\n"
            "    Consequences across sessions: escape (4 instances); escape (0 instances); demand (1 instance); "
            "x (0 instances); y (0 instances)\n"
            "  </behavior>\n"
            "</abc_analysis>\n"
            "</cross_session>\n"
            "\n"
            "[cross.rules_core][cross.rules_footer_descriptive_suffix]");
}

// Walks through the choice of role, phase block and volume note with the smallest inputs that tell
// them apart.
TEST(CrossSessionPrompt, ModeAndFlavourFromTheDataPresent) {
  constexpr std::string_view kAbc = R"("abcChainData":[{"behavior":"Hit","total":3}])";
  // A phase with a trend line but no behaviours. It is the input on which the descriptive and the
  // intervention mode disagree about writing the phase block.
  constexpr std::string_view kBareThenInterval =
      R"("phaseStats":[{"phase":"A","regression":[{"name":"Hit","direction":"up","slope":1}]}])";
  struct Case {
    std::string fields;
    std::string system;
    bool phase_block;
    std::string_view note;  // the data volume note, "" for none
  };
  // Without any data the flavour is "interval". In the descriptive mode an absent session count
  // gets the "few" note, 4 sessions get "some" and 5 get none; the intervention mode has no note
  // even when the count is absent.
  const Case cases[] = {
      {"", "[cross.role_descriptive_interval]", false, "[cross.data_volume_note_few]"},
      {std::string(kAbc) + ",\"sessionCount\":4", "[cross.role_descriptive_abc]", false,
       "[cross.data_volume_note_some]"},
      // Phases without behaviours are no interval data: the descriptive "abc" flavour leaves them out...
      {std::string(kAbc) + "," + std::string(kBareThenInterval) + ",\"sessionCount\":5",
       "[cross.role_descriptive_abc]", false, ""},
      // ...and the intervention mode writes them.
      {std::string(kAbc) + "," + std::string(kBareThenInterval) + ",\"mode\":\"intervention\"",
       "[cross.role_intervention]", true, ""},
  };
  for (const auto& c : cases) {
    // The comma is added only when there are more fields, since a trailing one would make the JSON
    // unreadable.
    const auto [system, user] = built("{\"studentName\":\"Sam\"" + (c.fields.empty() ? "" : "," + c.fields) + "}");
    EXPECT_EQ(system, c.system) << c.fields;
    // Compares presence with the flag, so a block that appears where it should not fails just like
    // a missing one.
    EXPECT_EQ(user.find("<phase_data>") != std::string::npos, c.phase_block) << c.fields;
    EXPECT_EQ(user.find("<data_volume_note>") != std::string::npos, !c.note.empty()) << c.fields;
    // Searching for an empty string succeeds in any text, so the check would prove nothing for a
    // case without a note.
    if (!c.note.empty()) {
      EXPECT_NE(user.find(c.note), std::string::npos) << c.fields;
    }
  }
}

TEST(CrossSessionPrompt, AnUnrenderableChainValueEndsTheBuild) {
  // A value can be written if it is a string, or for list entries also an object with a usable
  // "tag" or "pair". Anything else stops the whole prompt, and the error quotes the value as
  // compact JSON with sorted keys: {"tag":1,"b":true,"a":null} comes back starting with "a". A
  // good entry ahead of the bad one, like "ok", does not hide it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("topChain":{"count":3})", "unrenderable cross-session value shape: {\"count\":3}"},
      {R"("topChain":42)", "unrenderable cross-session value shape: 42"},
      {R"("antecedents":[null])", "unrenderable cross-session value shape: null"},
      {R"("consequences":["ok",[1,"a"]])", "unrenderable cross-session value shape: [1,\"a\"]"},
      {R"("topChain":{"tag":1,"b":true,"a":null})", "unrenderable cross-session value shape: {\"a\":null,\"b\":true,\"tag\":1}"},
      // The top chain is looked at before the antecedents, the antecedents before the consequences.
      {R"("topChain":true,"antecedents":[1],"consequences":[2])", "unrenderable cross-session value shape: true"},
      {R"("antecedents":[1],"consequences":[2])", "unrenderable cross-session value shape: 1"},
  };
  for (const auto& [chain, error] : cases) {
    // The faulty values belong to the second behaviour. The first has no chain values at all,
    // which is allowed, so the error shows that later behaviours are examined too.
    EXPECT_EQ(failure(std::string(R"({"studentName":"Sam","abcChainData":[{"behavior":"Hit","total":3},)") +
                      R"({"behavior":"Kick","total":12,)" + std::string(chain) + "}]}"),
              error)
        << chain;
  }
}

TEST(CrossSessionLabels, DateRanges) {
  // A range is rewritten only if both sides of " to " are dates; otherwise the text comes back
  // unchanged, even with its leading spaces. Within one year the year is written once, at the end,
  // and across years each date carries its own. Spaces around the dates do not matter.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"Spring term", "Spring term"},
      {"2024-03-05", "March 5, 2024"},
      {"2024-03-05 to now", "2024-03-05 to now"},
      {"  spring to 2024-03-05", "  spring to 2024-03-05"},
      {"2024-03-05 to 2024-04-10", "March 5 to April 10, 2024"},
      {" 2024-03-05  to 2024-04-10 ", "March 5 to April 10, 2024"},
      {"2023-12-01 to 2024-01-15", "December 1, 2023 to January 15, 2024"},
  };
  for (const auto& [range, label] : cases) EXPECT_EQ(date_range_label(range), label) << range.value_or("(absent)");
}

TEST(CrossSessionLabels, PronounsAfterTheNameAreStripped) {
  // Each row holds the name, the digest and the expected result. A parenthesis goes, with the
  // space before it, only when it directly follows the trimmed name, is closed and contains words
  // joined by a slash without spaces. So "(a/b)" goes while "(s)", "()", "(he / him)" and "(age
  // 9)" stay. A blank name strips nothing, and "Samuel" is not taken for "Sam".
  const std::array<std::array<std::string_view, 3>, 7> cases{{
      {"Sam", "Sam (he/him) left the room", "Sam left the room"},
      {"Sam", "Sam (they/them), then", "Sam, then"},
      {" Sam ", "Sam (she/her) smiled at Sam (age 9)", "Sam smiled at Sam (age 9)"},
      {"Sam", "Sam (he / him) and Sam () and Sam (he/him", "Sam (he / him) and Sam () and Sam (he/him"},
      {"Sam", "Sam (s) Sam (a/b)", "Sam (s) Sam"},
      {"  ", "Sam (he/him)", "Sam (he/him)"},
      {"Sam", "Samuel (he/him)", "Samuel (he/him)"},
  }};
  for (const auto& [name, digest, stripped] : cases) EXPECT_EQ(strip_name_pronouns(digest, name), stripped) << digest;
}

TEST(CrossSessionLabels, InstanceShares) {
  // 4 of 12 is 33.3, shown as 33%.
  EXPECT_EQ(format_instance_share("escape", 4, 12), "escape (4 of 12 instances, 33%)");
  // A total of 9 is too small for a percentage, whereas 10 is enough in the last check. A count of
  // 0 gets the plain form whatever the total.
  EXPECT_EQ(format_instance_share("escape", 4, 9), "escape (4 instances)");
  EXPECT_EQ(format_instance_share("escape", 0, 12), "escape (0 instances)");
  EXPECT_EQ(format_instance_share("demand", 1, 3), "demand (1 instance)");
  // The share is not capped at 100%: 25 of 10 gives 250%.
  EXPECT_EQ(format_instance_share("demand", 25, 10), "demand (25 of 10 instances, 250%)");
}

}  // namespace
}  // namespace palisor::prompt_library::cross_session_summary
