// The prompt commands through the headless program, with a base model, the narrative adapter and
// a hand-made pack (each entry its own marker "[key]") in its data folder: the summary and the
// claim extraction under their leases, the web texts of the stored pack, and the refusals that
// come from reading the arguments, from the lease and from the shipped registry.
#include "core/json.hpp"
#include "program_process.hpp"
#include "prompt_library/prompt_sets.hpp"
#include "serving_world.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
namespace pl = prompt_library;

// The pack is stored under this id and names the same id as its compatible adapter. The tag given
// to put_adapter in SetUp has a different prefix.
constexpr std::string_view kNarrative = "palisor-adapter:qwen3.5-4b-narrative-v3";

// Builds a pack in which the text of a key is the key itself in brackets, for example
// "summary.intro" gives "[summary.intro]". A finished prompt then shows which entries went into it
// and in what order, and the tests do not depend on real wording.
std::string marker_document() {
  OrderedJson entries = OrderedJson::object();
  auto add = [&](std::string_view key) { entries[std::string(key)] = "[" + std::string(key) + "]"; };
  for (const auto& k : pl::kDigestPromptKeys) add(k.key);
  for (const auto& k : pl::kSummaryPromptKeys) add(k.key);
  for (const auto& k : pl::kCrossSessionPromptKeys) add(k.key);
  for (const auto& k : pl::kHypothesisPromptKeys) add(k.key);
  // The web list holds the keys themselves, whereas the four lists above hold records with a key
  // field.
  for (const auto k : pl::kWebPromptKeys) add(k);
  return OrderedJson{{"pack_version", 1}, {"compatible_adapter", kNarrative}, {"contract_version", 7},
                     {"entries", entries}}
      .dump();
}

// The tests follow one pattern: begin() obtains a lease for a task, its id travels as
// servingRequest in later calls, and call() returns the bare answer to compare. The program and
// its leases are new for each test.
class PromptCommandsE2eTest : public ::testing::Test {
 protected:
  // The model, adapter and pack are written before the program starts, so they are in place
  // whenever it first looks for them. The run folder is created here too, while the state folder
  // is only named.
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    data_.put_base("qwen3.5:4b");
    data_.put_adapter("palisor-tuned:qwen3.5-4b-narrative-v3");
    data_.put_pack(kNarrative, marker_document());
    stdfs::create_directories(temp_ / "run");
    program_ = std::make_unique<testing::ProgramProcess>(
        std::vector<std::string>{"--headless"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", data_.data_home().string()},
                                           {"XDG_STATE_HOME", (temp_ / "state").string()},
                                           {"XDG_RUNTIME_DIR", (temp_ / "run").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
        temp_ / "palisor.err");
  }

  // The answer of one call: {"ok": value} or {"err": value}.
  OrderedJson call(std::string_view command, const OrderedJson& args) {
    // Numbers start at 1 and are not reused within a test, so a reply can be matched to its call.
    const int number = ++calls_;
    program_->send(OrderedJson{{"call", number}, {"window", "recovery"}, {"cmd", command}, {"args", args}}.dump());
    // The comma belongs to the prefix: without it, the search for reply 1 would also accept reply
    // 10.
    auto line = program_->line_starting("{\"reply\":" + std::to_string(number) + ",");
    EXPECT_TRUE(line) << program_->error_text();
    // A null value has no "ok" key, so callers that test for it report a failure and do not go on
    // to read a missing answer.
    if (!line) return nullptr;
    OrderedJson reply = OrderedJson::parse(*line);
    // With the number removed, an answer can be compared whole with {"err": text}, however many
    // calls came before it.
    reply.erase("reply");
    return reply;
  }

  // Returns the id of the new lease, or an empty string after recording a failure. EXPECT is used
  // because the fatal ASSERT macros need a function that returns void.
  std::string begin(std::string_view task) {
    auto grant = call("begin_serving_request", {{"task", task}, {"model", "qwen3.5:4b"}});
    EXPECT_TRUE(grant.contains("ok")) << grant.dump();
    return grant.contains("ok") ? grant["ok"]["id"].get<std::string>() : "";
  }

  // The two messages' contents after checking their shape.
  std::pair<std::string, std::string> messages(const OrderedJson& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    if (!reply.contains("ok")) return {};
    const OrderedJson& list = reply["ok"];
    // These 20 characters run up to the first letter of the key after role, so the check also
    // fixes the order of the fields: role first, then content.
    EXPECT_EQ(list.dump().substr(0, 20), R"([{"role":"system","c)");
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["role"], "user");
    return {list[0]["content"].get<std::string>(), list[1]["content"].get<std::string>()};
  }

  // The folders are declared before the program so that they are destroyed after it.
  testing::TempDir temp_;
  testing::ServingWorld data_;
  std::unique_ptr<testing::ProgramProcess> program_;
  int calls_ = 0;
};

TEST_F(PromptCommandsE2eTest, TheSummaryUnderItsLease) {
  // One lease serves all the cases below, which also shows that building a prompt does not use it
  // up.
  const std::string id = begin("summary_narrative");
  struct Case {
    const char* name;
    OrderedJson input;
    std::string claims_block;  // between the intro and the footer, in this order
    // Whether the sparse-data text is expected. It appears when no entries and no notes are given;
    // one non-empty note or one narrative entry is enough to drop it.
    bool sparse;
    std::string footer;
  };
  const OrderedJson claims = {{"validated", {{{"claim", "A"}, {"type", "observed"}}, {{"claim", "B"}, {"type", "interpretation"}}}}};
  // The claims block depends on constraints being present, not on the list having items: an empty
  // validated list still yields the preamble and the close. The exact method ANECDOTAL selects the
  // narrative preamble and footer; other spellings get the general ones.
  const std::vector<Case> cases = {
      {"two claims, no notes",
       {{"config", {{"studentName", "Sam"}, {"method", "FREQUENCY"}}}, {"constraints", claims}},
       "[summary.validated_claims_preamble]1. [observed] A\n2. [interpretation] B\n[summary.validated_claims_close]", true,
       "[summary.rules_footer]"},
      {"empty lists and empty notes",
       {{"config", {{"studentName", "Sam"}, {"method", "ABC"}}},
        {"logEntries", OrderedJson::array()},
        {"abcEntries", OrderedJson::array()},
        {"narrativeEntries", OrderedJson::array()},
        {"sessionNotes", ""}},
       "", true, "[summary.rules_footer]"},
      {"one note is enough",
       {{"config", {{"studentName", "Sam"}, {"method", "FREQUENCY"}}}, {"sessionNotes", "Sub teacher today"}}, "", false,
       "[summary.rules_footer]"},
      {"anecdotal, no claims listed",
       {{"config", {{"studentName", "Sam"}, {"method", "ANECDOTAL"}}},
        {"constraints", {{"validated", OrderedJson::array()}}},
        {"narrativeEntries", {{{"text", "Sat down"}, {"tags", OrderedJson::array()}}}}},
       "[summary.narrative_validated_claims_preamble][summary.validated_claims_close]", false,
       "[summary.narrative_rules_footer]"},
      {"lower-case anecdotal is not anecdotal",
       {{"config", {{"studentName", "Sam"}, {"method", "anecdotal"}}}, {"constraints", {{"validated", OrderedJson::array()}}}},
       "[summary.validated_claims_preamble][summary.validated_claims_close]", true, "[summary.rules_footer]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [system, user] = messages(call("build_summary_prompt", {{"input", c.input}, {"servingRequest", id}}));
    EXPECT_EQ(system, "[summary.local_role]");
    ASSERT_TRUE(user.starts_with("[summary.intro]")) << user;
    EXPECT_TRUE(user.ends_with(c.footer)) << user;
    // An empty claims block is found at position 0, so this search proves nothing for those cases.
    // The marker count below is what catches a block that should not be there.
    const std::size_t claims_at = user.find(c.claims_block);
    const std::size_t sparse_at = user.find("[summary.sparse_data]");
    EXPECT_NE(claims_at, std::string::npos) << user;
    EXPECT_EQ(sparse_at != std::string::npos, c.sparse) << user;
    // When both texts are present, the claims must come before the sparse-data text.
    if (!c.claims_block.empty() && c.sparse) {
      EXPECT_LT(claims_at, sparse_at);
    }
    // No other summary text slipped in.
    std::size_t markers = 0;
    for (std::size_t at = user.find("[summary."); at != std::string::npos; at = user.find("[summary.", at + 1)) ++markers;
    // The intro and the footer make 2, the sparse-data text adds 1, and constraints add 2 for the
    // preamble and the close. The first case expects 2 + 1 + 2 = 5 and the anecdotal one 2 + 0 + 2
    // = 4. Type labels such as "[observed]" do not count, since they lack the "[summary." prefix.
    EXPECT_EQ(markers, 2u + (c.sparse ? 1u : 0u) + (c.input.contains("constraints") ? 2u : 0u)) << user;
  }
}

TEST_F(PromptCommandsE2eTest, TheClaimExtractionUnderItsLease) {
  const std::string id = begin("claim_extraction");
  // Each opening runs up to the observation tag, so an extra instruction in between would fail the
  // check. Only the exact spelling ABC adds the quote rule; "abc" is treated like the other
  // interval methods.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ANECDOTAL", "[extraction.narrative_instruction]<observation>\n"},
      {"ABC", "[extraction.interval_instruction][extraction.abc_quote_rule]<observation>\n"},
      {"DURATION", "[extraction.interval_instruction]<observation>\n"},
      {"abc", "[extraction.interval_instruction]<observation>\n"},
  };
  for (const auto& [method, opening] : cases) {
    SCOPED_TRACE(method);
    const auto [system, user] = messages(call(
        "build_claim_extraction_prompt",
        {{"input", {{"config", {{"studentName", "Sam"}, {"method", method}}}}}, {"servingRequest", id}}));
    EXPECT_EQ(system, "[extraction.system]");
    EXPECT_TRUE(user.starts_with(opening)) << user;
  }
}

TEST_F(PromptCommandsE2eTest, TheWebTextsOfTheStoredPackWithoutALease) {
  const OrderedJson reply = call("get_web_prompt_text", OrderedJson::object());
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const OrderedJson& texts = reply["ok"];
  ASSERT_EQ(texts.size(), 54u);
  std::string previous;
  for (const auto& [key, text] : texts.items()) {
    // Strictly ascending keys show both that the texts are sorted and that no key is repeated. The
    // empty start value sorts before the first key.
    EXPECT_LT(previous, key);
    // A marker can only come from the pack written in SetUp, so a match shows that the stored pack
    // was read.
    EXPECT_EQ(text, "[" + key + "]");
    previous = key;
  }
  EXPECT_EQ(texts.begin().key(), "web.compose.abc_expand_system");
}

TEST_F(PromptCommandsE2eTest, Refusals) {
  // Both leases are held at once, so that each command below can be called under a live lease
  // granted for another task.
  const std::string summary_lease = begin("summary_narrative");
  const std::string cross_lease = begin("cross_session_summary");
  // The inputs are complete for their commands, so the refusals in the first rows of checks come
  // from the lease and not from a missing field.
  const OrderedJson summary_input = {{"config", {{"studentName", "Sam"}, {"method", "FREQUENCY"}}}};
  const OrderedJson digest_input = {{"studentName", "Sam"}, {"date", "2024-03-05"}, {"method", "FREQUENCY"}, {"duration", 30}};
  const OrderedJson hypothesis_input = {{"firstName", "Sam"}, {"behavior", "Hitting"}, {"eventCount", 3},
                                        {"sessionCount", 2},  {"settings", OrderedJson::array()}, {"primaryFunc", "escape"},
                                        {"hypothesisTail", "maintained by escape"}};
  // The mode decides which task the command asks for. With "intervention" it expects
  // cross_session_intervention, so even the cross_session_summary lease is the wrong one.
  const OrderedJson cross_input = {{"studentName", "Sam"}, {"mode", "intervention"}};
  const std::string released = "A serving request is required for this released task";
  const std::string resolve = "A serving request is required to resolve a released prompt pack";
  const std::string expired = "AI serving request expired or was released";
  struct Row {
    std::string command;
    OrderedJson input;  // null: the command has no input
    std::string without_id;
    std::string under_lease;
    std::string with_lease;  // the other task's lease it is called under
  };
  // The text for a missing id differs by command: the digest and cross-session prompts ask for a
  // request to resolve a pack, the other three ask for one for the released task.
  const std::vector<Row> rows = {
      {"build_summary_prompt", summary_input, released, "AI serving request task mismatch: expected summary_narrative",
       cross_lease},
      {"build_claim_extraction_prompt", summary_input, released,
       "AI serving request task mismatch: expected claim_extraction", summary_lease},
      {"build_session_digest_prompt", digest_input, resolve, "AI serving request task mismatch: expected digest",
       summary_lease},
      {"build_fba_hypothesis_prompt", hypothesis_input, released, "AI serving request task mismatch: expected hypothesis",
       summary_lease},
      {"build_cross_session_summary_prompt", cross_input, resolve,
       "AI serving request task mismatch: expected cross_session_intervention", cross_lease},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // A null id leaves the servingRequest key out altogether; the explicit null is tested by a
    // separate call below.
    auto args = [&](OrderedJson input, OrderedJson id) {
      OrderedJson a = {{"input", std::move(input)}};
      if (!id.is_null()) a["servingRequest"] = std::move(id);
      return a;
    };
    EXPECT_EQ(call(row.command, args(row.input, nullptr)), (OrderedJson{{"err", row.without_id}}));
    // A servingRequest of null counts as none given and gets the same text as a missing key.
    EXPECT_EQ(call(row.command, {{"input", row.input}, {"servingRequest", nullptr}}), (OrderedJson{{"err", row.without_id}}));
    EXPECT_EQ(call(row.command, args(row.input, row.with_lease)), (OrderedJson{{"err", row.under_lease}}));
    EXPECT_EQ(call(row.command, args(row.input, "99")), (OrderedJson{{"err", expired}}));
    // The input is read before the id: a bad input and a bad id report the input.
    const OrderedJson bad = call(row.command, args(OrderedJson::object(), 5));
    // An empty object lacks whichever required field is read first, and that differs by command,
    // so the comparison stops before the field name. The default "" makes an unexpected success
    // fail here without throwing.
    EXPECT_TRUE(bad.value("err", "").starts_with("invalid args `input` for command `" + row.command + "`: missing field `"))
        << bad.dump();
    // With a good input the same id gets its own message: a number is refused as a wrong type and
    // is not looked up as the text "5".
    EXPECT_EQ(call(row.command, args(row.input, 5)),
              (OrderedJson{{"err", "invalid args `servingRequest` for command `" + row.command +
                                       "`: invalid type: integer `5`, expected a string"}}));
  }
  // The lease is optional for this command, but an id that is given must be valid. An unknown one
  // is refused and does not fall back to the stored pack.
  EXPECT_EQ(call("get_web_prompt_text", {{"servingRequest", "99"}}), (OrderedJson{{"err", expired}}));
  // A lease of any task serves the web texts from its pack.
  const OrderedJson texts = call("get_web_prompt_text", {{"servingRequest", summary_lease}});
  EXPECT_EQ(texts["ok"].value("web.hyp.s4_tie", ""), "[web.hyp.s4_tie]") << texts.dump();
  // No call used a lease up.
  EXPECT_TRUE(call("end_serving_request", {{"id", summary_lease}}).contains("ok"));
  // The same call succeeded just before, so the refusal is the effect of ending the lease.
  EXPECT_EQ(call("get_web_prompt_text", {{"servingRequest", summary_lease}}), (OrderedJson{{"err", expired}}));
}

// The extraction and synthesis check the lease for their task and nothing else; the FBA prose
// prompts take no lease. Every refusal is the lease's text, before any builder runs.
TEST_F(PromptCommandsE2eTest, BuiltInPromptsCheckOnlyTheirLease) {
  const std::string abc = begin("abc_extraction");
  const std::string rate = begin("rate_extraction");
  const std::string synthesis = begin("synthesis");
  const std::string expired = "AI serving request expired or was released";
  const std::string mismatch = "AI serving request task mismatch: expected ";
  // A null method leaves the field out. The method chooses the task: exactly "ABC" needs an
  // abc_extraction lease, while other values, or none, need rate_extraction.
  auto extraction = [](OrderedJson method) {
    OrderedJson session = {{"date", "2024-03-05"}};
    if (!method.is_null()) session["method"] = std::move(method);
    return OrderedJson{{"studentName", "Sam"}, {"session", session}};
  };
  const OrderedJson synthesis_input = {{"studentName", "Sam"}, {"extractedFindings", OrderedJson::array()}};
  // An empty id means a call without a lease. If begin() fails it also returns "", so a row meant
  // to run under a lease would then run without one; the failure recorded in begin() is the sign
  // of that.
  auto with_id = [](OrderedJson input, std::string id) {
    OrderedJson args = {{"input", std::move(input)}};
    if (!id.empty()) args["servingRequest"] = std::move(id);
    return args;
  };
  struct Row {
    const char* name;
    std::string command;
    OrderedJson input;
    std::string id;
    std::string refusal;  // "" when the prompt comes back
  };
  const std::vector<Row> rows = {
      {"ABC under its lease", "build_extraction_prompt", extraction("ABC"), abc, ""},
      {"FREQUENCY under the ABC lease", "build_extraction_prompt", extraction("FREQUENCY"), abc,
       mismatch + "rate_extraction"},
      {"lower-case abc is a rate extraction", "build_extraction_prompt", extraction("abc"), abc,
       mismatch + "rate_extraction"},
      {"ABC under the rate lease", "build_extraction_prompt", extraction("ABC"), rate, mismatch + "abc_extraction"},
      {"no method under the rate lease", "build_extraction_prompt", extraction(nullptr), rate, ""},
      {"no method, no id", "build_extraction_prompt", extraction(nullptr), "", ""},
      {"an unknown id", "build_extraction_prompt", extraction("ABC"), "99", expired},
      {"synthesis under its lease", "build_synthesis_prompt", synthesis_input, synthesis, ""},
      {"synthesis without an id", "build_synthesis_prompt", synthesis_input, "", ""},
      {"synthesis under the ABC lease", "build_synthesis_prompt", synthesis_input, abc, mismatch + "synthesis"},
      {"synthesis with an unknown id", "build_synthesis_prompt", synthesis_input, "99", expired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OrderedJson reply = call(row.command, with_id(row.input, row.id));
    if (row.refusal.empty()) {
      const auto [system, user] = messages(reply);
      // These prompts do not come from the marker pack, so there is no marker to look for and only
      // non-empty text is required.
      EXPECT_FALSE(system.empty());
      EXPECT_FALSE(user.empty());
    } else {
      EXPECT_EQ(reply, (OrderedJson{{"err", row.refusal}}));
    }
  }

  // A session the builder refuses: its text without a lease; an ended lease stops before it.
  OrderedJson refused = extraction("ABC");
  // The behavior rate has a name but neither pct nor total and rate. The arguments can still be
  // read, so it is the builder that refuses the session.
  refused["session"]["activityBreakdown"] = {
      {{"activity", "Math"}, {"timePct", 50}, {"behaviorRates", {{{"name", "Off task"}}}}}};
  const std::string builder = "build_extraction_prompt: activityBreakdown.behaviorRate must carry pct or total+rate";
  EXPECT_EQ(call("build_extraction_prompt", with_id(refused, "")), (OrderedJson{{"err", builder}}));
  // A live lease for the right task passes its check, and the builder's text comes through just as
  // it does without a lease.
  EXPECT_EQ(call("build_extraction_prompt", with_id(refused, abc)), (OrderedJson{{"err", builder}}));
  EXPECT_TRUE(call("end_serving_request", {{"id", abc}}).contains("ok"));
  // The same bad session now reports the ended lease, which shows that the lease is checked before
  // the builder runs.
  EXPECT_EQ(call("build_extraction_prompt", with_id(refused, abc)), (OrderedJson{{"err", expired}}));
  // This lease was granted for another task and has also ended. The answer is the expired text,
  // not the task mismatch it got while live, so the lease's existence is checked before its task.
  EXPECT_EQ(call("build_synthesis_prompt", with_id(synthesis_input, abc)), (OrderedJson{{"err", expired}}));

  // The FBA prose prompts: the input is all they read.
  const OrderedJson digest = {{"behavior", "elopement"}, {"eventCount", 0}, {"sessionCount", 0},
                              {"settings", OrderedJson::array()}, {"definitionHistory", OrderedJson::array()}};
  for (const std::string command : {"build_fba_descriptive_prompt", "build_fba_section_prompt"}) {
    SCOPED_TRACE(command);
    OrderedJson input = {{"digest", digest}, {"priorContext", nullptr}};
    // The section prompt is given two more digest fields than the descriptive one; both may be
    // empty.
    if (command == "build_fba_section_prompt") {
      input["digest"]["slots"] = OrderedJson::object();
      input["digest"]["anchorIds"] = OrderedJson::array();
    }
    const auto [system, user] = messages(call(command, {{"input", input}}));
    // The digest carries no first name, and the prompt then says "the student" in its place.
    EXPECT_TRUE(user.starts_with("STUDENT FIRST NAME: the student\nBEHAVIOR: elopement\n")) << user;
    EXPECT_EQ(call(command, {{"input", OrderedJson::object()}}),
              (OrderedJson{{"err", "invalid args `input` for command `" + command + "`: missing field `digest`"}}));
    // Leaving input out gives a different text from an input without its digest: the first names
    // the missing key of the command, the second the missing field.
    EXPECT_EQ(call(command, OrderedJson::object()),
              (OrderedJson{{"err", "invalid args `input` for command `" + command + "`: command " + command +
                                       " missing required key input"}}));
  }
}

}  // namespace
}  // namespace palisor
