// The prompt commands' choice of texts: the pack released to a lease, the shared set of a
// PackStore slot, and every refusal on the way, for each command over one table; the web texts'
// search of the stored released packs.
#include "ai_inputs/read_input.hpp"
#include "capture_sink.hpp"
#include "models/model_catalogue.hpp"
#include "models/models_folder.hpp"
#include "prompts/pack_requests.hpp"
#include "prompts/slot_requests.hpp"
#include "prompts/web_prompt_texts.hpp"
#include "serving_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace palisor::prompts {
namespace {

namespace pl = prompt_library;
using Request = std::optional<std::string>;

// A pack with every key of the five sets, each text "{prefix}{key}", less the keys in `without`.
pl::PolicyPack marker_pack(std::string_view prefix, const std::vector<std::string_view>& without = {},
                           std::string adapter = "test-adapter") {
  pl::PolicyPack pack;
  pack.contract_version = 7;
  pack.compatible_adapter = std::move(adapter);
  // Each text names both its source and its key, such as "pack:digest.system", so an answer shows
  // where it was read from. The test for `without` sits here, so a key is left out whichever of
  // the five sets lists it.
  auto add = [&](std::string_view key) {
    if (std::find(without.begin(), without.end(), key) == without.end()) {
      pack.entries.emplace(std::string(key), std::string(prefix) + std::string(key));
    }
  };
  for (const auto& k : pl::kDigestPromptKeys) add(k.key);
  for (const auto& k : pl::kSummaryPromptKeys) add(k.key);
  for (const auto& k : pl::kCrossSessionPromptKeys) add(k.key);
  for (const auto& k : pl::kHypothesisPromptKeys) add(k.key);
  // The web keys are plain strings, while the entries of the other four sets carry theirs in a key
  // member.
  for (const auto k : pl::kWebPromptKeys) add(k);
  return pack;
}

// Builds all five sets from one pack and puts each in its slot. The pack must be complete: value()
// throws when a set cannot be built from it. Leave-out lists therefore belong in the leased or
// stored packs, not here.
void fill_slots(PackStore& store, const pl::PolicyPack& pack) {
  ASSERT_TRUE(store.summary.put(std::make_shared<const pl::SummaryPromptSet>(pl::summary_prompts_from_pack(pack).value())));
  ASSERT_TRUE(store.digest.put(std::make_shared<const pl::DigestPromptSet>(pl::digest_prompts_from_pack(pack).value())));
  ASSERT_TRUE(store.cross_session.put(
      std::make_shared<const pl::CrossSessionPromptSet>(pl::cross_session_prompts_from_pack(pack).value())));
  ASSERT_TRUE(store.hypothesis.put(
      std::make_shared<const pl::HypothesisPromptSet>(pl::hypothesis_prompts_from_pack(pack).value())));
  ASSERT_TRUE(store.web.put(std::make_shared<const pl::WebPromptSet>(pl::web_prompts_from_pack(pack).value())));
}

// Stores a lease under the current generation and returns its id, which the tests then pass as the
// request. A null pack is allowed and stands for a lease that released no pack.
std::string lease(ServingRequests& requests, std::string task, std::shared_ptr<const pl::PolicyPack> pack) {
  auto stored = std::make_shared<ServingLease>();
  stored->task = std::move(task);
  stored->pack = std::move(pack);
  return store_serving_lease(requests, requests.generation.load(), std::move(stored)).value();
}

std::size_t lease_count(ServingRequests& requests) {
  // The guard lives until the function returns, so the size is read under the lock.
  auto leases = requests.leases.lock();
  return (**leases).size();
}

template <class Input>
Input request_input_from(std::string_view json) {
  // A failed read marks the test as failed but does not stop it: the caller goes on with a default
  // input. The error text is evaluated only on failure, when there is an error to show.
  auto input = ai_inputs::read_input<Input>(Json::parse(json));
  EXPECT_TRUE(input) << input.error();
  return std::move(input).value_or(Input{});
}

// What one command answers: its system message (the web texts: one of them), or its failure text.
using Runner = std::function<std::expected<std::string, std::string>(PackStore&, ServingRequests&, const Request&,
                                                                   const PackRegistry&, const IoPorts&)>;

template <class Input>
Runner prompt_runner(PromptOutcome (*work)(Input, PackStore&, ServingRequests&, const Request&, const PackRegistry&),
                     std::string json) {
  // The function pointer and the JSON are captured by copy, so the runner stays usable after
  // prompt_runner returns. The JSON is read again on each run because the command takes its input
  // by value.
  return [work, json](PackStore& store, ServingRequests& requests, const Request& id, const PackRegistry& registry,
                      const IoPorts&) -> std::expected<std::string, std::string> {
    auto messages = work(request_input_from<Input>(json), store, requests, id, registry);
    // A refusal is passed on as its bare text, which lets one table compare the failures of
    // commands with different inputs.
    if (!messages) return std::unexpected(messages.error());
    EXPECT_EQ(messages->size(), 2u);
    EXPECT_EQ(messages->at(0).role, "system");
    EXPECT_EQ(messages->at(1).role, "user");
    return messages->at(0).content;
  };
}

// One row per command, with what the shared cases need to arrange a world for it and to predict
// its answer. A new command needs only a row here to run through every case.
struct Command {
  std::string name;
  // Empty for the web texts, which accept a lease of any task; the cases test for this and pick
  // some task of their own when they store a lease.
  std::string task;  // the task its prompt needs
  Runner run;
  std::string system_key;  // the key whose text its system message shows
  // The order is reversed on purpose: a refusal naming first_lacking, the second element, shows
  // that the keys were checked in the set's own order.
  std::vector<std::string_view> lacks;  // two keys of its set, the later one in lookup order first
  std::string first_lacking;
  std::string shipped_without_id;  // its refusal over the shipped registry without a lease
};

std::vector<Command> commands() {
  // Summary and claim extraction read the same input, so they differ only in their task, their
  // keys and the function called.
  constexpr std::string_view kSummary = R"({"config":{"studentName":"Sam","method":"FREQUENCY"}})";
  const std::string released = "A serving request is required for this released task";
  const std::string resolve = "A serving request is required to resolve a released prompt pack";
  return {
      {"summary", "summary_narrative", prompt_runner(&summary_prompt_for_request, std::string(kSummary)),
       "summary.local_role", {"summary.sparse_data", "summary.intro"}, "summary.intro", released},
      {"claim extraction", "claim_extraction", prompt_runner(&claim_extraction_prompt_for_request, std::string(kSummary)),
       "extraction.system", {"summary.sparse_data", "extraction.system"}, "extraction.system", released},
      {"digest", "digest",
       prompt_runner(&session_digest_prompt_for_request,
                     R"({"studentName":"Sam","date":"2024-03-05","method":"FREQUENCY","duration":30})"),
       "digest.system", {"digest.sparse_data_instruction", "digest.system"}, "digest.system", resolve},
      {"hypothesis", "hypothesis",
       prompt_runner(&fba_hypothesis_prompt_for_request,
                     R"({"firstName":"Sam","behavior":"Hitting","eventCount":3,"sessionCount":2,"settings":[],)"
                     R"("primaryFunc":"escape","hypothesisTail":"maintained by escape"})"),
       "hypothesis.system", {"hypothesis.exact_wording_verbatim", "hypothesis.sentence_4"}, "hypothesis.sentence_4",
       released},
      {"cross-session", "cross_session_intervention",
       prompt_runner(&cross_session_prompt_for_request, R"({"studentName":"Sam","mode":"intervention"})"),
       "cross.role_intervention", {"cross.baseline_narrative_framing", "cross.intro"}, "cross.intro", resolve},
      {"web texts", "",
       [](PackStore& store, ServingRequests& requests, const Request& id, const PackRegistry& registry,
          const IoPorts& io) -> std::expected<std::string, std::string> {
         auto texts = web_prompt_texts_for_request(store, requests, id, registry, io);
         // The web command answers a map of texts, not messages, so one entry stands in for the
         // system message and the size check covers the rest.
         if (!texts) return std::unexpected(texts.error());
         EXPECT_EQ(texts->size(), 54u);
         return texts->at("web.compose.abc_expand_system");
       },
       "web.compose.abc_expand_system", {"web.dictation.context_header", "web.editor.rewrite_system"},
       "web.editor.rewrite_system", "AI is not ready to generate yet."},
  };
}

// Runs each of the eight cases against each of the six commands, 48 runs in all. A case arranges
// slots and leases and returns the id; the command then answers, and the case says which text or
// refusal that command must give.
TEST(PromptRequests, EachCommandChoosesItsTextsOrRefuses) {
  const std::vector<models::AdapterDef> no_adapters;
  const std::vector<policy_pack::PolicyPackDef> no_packs;
  const PackRegistry empty{no_adapters, no_packs};
  const PackRegistry shipped = program_pack_registry();
  // Complete and prefixed "pack:", while the slots are filled with "slot:", so the prefix in an
  // answer tells which source won.
  const auto full_pack = std::make_shared<const pl::PolicyPack>(marker_pack("pack:"));
  const std::string not_downloaded =
      "The AI prompt pack has not been downloaded yet. Retry once the download completes.";

  struct Case {
    std::string name;
    // Sets the world up; answers the id to call with.
    std::function<Request(const Command&, PackStore&, ServingRequests&)> arrange;
    // True calls with the program's own registry, false with the one that has no adapters and no
    // packs. Without an id this decides the outcome: the shipped registry leads to a refusal, the
    // empty one lets the slots serve.
    bool shipped_registry;
    // The expected failure, or (with the prefix "has ") a text the system message must contain.
    std::function<std::string(const Command&)> expect;
  };
  const std::vector<Case> cases = {
      {"an id no lease holds", [](const Command&, PackStore&, ServingRequests&) -> Request { return "7"; }, true,
       [](const Command&) { return std::string("AI serving request expired or was released"); }},
      {"a lease of another task",
       [&](const Command&, PackStore&, ServingRequests& requests) -> Request {
         // No row of the table has this task, since the cross-session command runs in intervention
         // mode. Every command that needs a task must therefore refuse, even though the leased
         // pack is complete.
         return lease(requests, "cross_session_summary", full_pack);
       },
       true,
       [](const Command& c) {
         if (c.task.empty()) return "has pack:" + c.system_key;  // a lease of any task serves
         return "AI serving request task mismatch: expected " + c.task;
       }},
      {"the shipped registry, no id, empty slots", [](const Command&, PackStore&, ServingRequests&) -> Request { return {}; },
       true, [](const Command& c) { return c.shipped_without_id; }},
      {"an empty registry and empty slots", [](const Command&, PackStore&, ServingRequests&) -> Request { return {}; },
       false, [&](const Command&) { return not_downloaded; }},
      {"a released pack lacking two entries",
       [](const Command& c, PackStore& store, ServingRequests& requests) -> Request {
         // The slots hold complete sets, so a refusal here proves that a faulty leased pack is
         // reported and not quietly replaced by the slot's texts.
         fill_slots(store, marker_pack("slot:"));
         auto pack = std::make_shared<const pl::PolicyPack>(marker_pack("pack:", c.lacks));
         return lease(requests, c.task.empty() ? "digest" : c.task, pack);
       },
       true, [](const Command& c) { return "policy pack is missing required entry: " + c.first_lacking; }},
      {"an empty registry, no id, filled slots",
       [](const Command&, PackStore& store, ServingRequests&) -> Request {
         // With no packs in the registry a request needs no lease, and the slot's set is used
         // directly.
         fill_slots(store, marker_pack("slot:"));
         return {};
       },
       false, [](const Command& c) { return "has slot:" + c.system_key; }},
      {"a lease without a pack, filled slots",
       [](const Command& c, PackStore& store, ServingRequests& requests) -> Request {
         // The lease carries the right task but no pack, so the slots serve even under the shipped
         // registry, where a call without any id is refused.
         fill_slots(store, marker_pack("slot:"));
         return lease(requests, c.task.empty() ? "hypothesis" : c.task, nullptr);
       },
       true, [](const Command& c) { return "has slot:" + c.system_key; }},
      {"a lease with a pack, filled slots",
       [&](const Command& c, PackStore& store, ServingRequests& requests) -> Request {
         // Both sources could answer here; the expected "pack:" prefix shows that the leased pack
         // goes before the slot.
         fill_slots(store, marker_pack("slot:"));
         return lease(requests, c.task.empty() ? "summary_narrative" : c.task, full_pack);
       },
       true, [](const Command& c) { return "has pack:" + c.system_key; }},
  };

  palisor::testing::ServingWorld world;  // a data folder with no stored pack
  for (const Case& c : cases) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(c.name + " / " + command.name);
      // A new store and new requests for each run keep the slots and leases of one run from
      // deciding the next.
      PackStore store;
      ServingRequests requests;
      const Request id = c.arrange(command, store, requests);
      // Counted after arrange, so a lease stored by the case is included and its removal by the
      // command would show as a difference.
      const auto leases_before = lease_count(requests);
      auto answer = command.run(store, requests, id, c.shipped_registry ? shipped : empty, world.io);
      const std::string expected = c.expect(command);
      // "has " marks an expected success and its four characters are cut off before the search. No
      // refusal text may begin with it, or the case would be taken for a success.
      if (expected.starts_with("has ")) {
        ASSERT_TRUE(answer) << answer.error();
        // The text is searched for inside the message, not compared with it, so a command may put
        // more around it.
        EXPECT_NE(answer->find(expected.substr(4)), std::string::npos) << *answer;
      } else {
        ASSERT_FALSE(answer) << *answer;
        EXPECT_EQ(answer.error(), expected);
      }
      EXPECT_EQ(lease_count(requests), leases_before);  // no lease is used up
    }
  }
}

// The comparison is exact: another case, a leading space, an empty mode and an absent one all give
// the summary task, and none is an error.
TEST(PromptRequests, OnlyTheExactModeInterventionAsksForTheInterventionTask) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"studentName":"Sam","mode":"intervention"})", "cross_session_intervention"},
      {R"({"studentName":"Sam","mode":"Intervention"})", "cross_session_summary"},
      {R"({"studentName":"Sam","mode":" intervention"})", "cross_session_summary"},
      {R"({"studentName":"Sam","mode":""})", "cross_session_summary"},
      {R"({"studentName":"Sam"})", "cross_session_summary"},
  };
  for (const auto& [json, task] : cases) {
    EXPECT_EQ(cross_session_task(request_input_from<ai_inputs::CrossSessionSummaryInput>(json)), task) << json;
  }
}

TEST(PromptRequests, TheBuildersRefusalsComeBackUnchanged) {
  const std::vector<models::AdapterDef> no_adapters;
  const std::vector<policy_pack::PolicyPackDef> no_packs;
  PackStore store;
  // With filled slots and an empty registry the search for texts succeeds, so the call reaches the
  // builder and the refusal can only come from there.
  fill_slots(store, marker_pack("slot:"));
  ServingRequests requests;
  auto digest = session_digest_prompt_for_request(
      request_input_from<ai_inputs::SessionDigestInput>(
          R"({"studentName":"Sam","date":"2024-03-05","method":"FREQUENCY","duration":-1})"),
      store, requests, std::nullopt, {no_adapters, no_packs});
  ASSERT_FALSE(digest);
  // A duration of -1 passes the input reader and is refused by the builder. The expected text
  // stops after the minus sign, so the way the number is written is left open.
  EXPECT_TRUE(digest.error().starts_with("build_session_digest_prompt: duration must be non-negative, got -"))
      << digest.error();
  auto hypothesis = fba_hypothesis_prompt_for_request(
      request_input_from<ai_inputs::FbaHypothesisPromptInput>(
          R"({"firstName":"Sam","behavior":"Hitting","eventCount":3,"sessionCount":2,"settings":[],)"
          R"("primaryFunc":"escape","hypothesisTail":"maintained by escape","mode":"competing","rivalLabels":["a"]})"),
      store, requests, std::nullopt, {no_adapters, no_packs});
  ASSERT_FALSE(hypothesis);
  // Only the opening is compared; the rest of the builder's message may change without breaking
  // this test.
  EXPECT_TRUE(hypothesis.error().starts_with("competing hypothesis: ")) << hypothesis.error();
}

// Three packs are on disk: a complete version 1, a version 2 lacking one web entry, and an
// incompatible version 9. The search must pass over 9, try 2 and warn, then answer from 1.
TEST(PromptRequests, TheWebTextsSearchTheStoredPacksBestVersionFirst) {
  palisor::testing::ServingWorld world;
  models::AdapterDef adapter;
  // Must equal the adapter name marker_pack writes by default, or neither test pack would count as
  // compatible.
  adapter.name = "test-adapter";
  adapter.scope = "fba";
  const std::vector<models::AdapterDef> adapters{adapter};
  auto definition = [](std::string name, std::uint32_t version, std::string compatible) {
    policy_pack::PolicyPackDef def;
    // Copied rather than moved, because the next line builds the address from the same name.
    def.name = name;
    def.url = "https://packs.invalid/" + name + ".pack";
    def.artifact_version = version;
    def.compatible_adapter = std::move(compatible);
    return def;
  };
  // The incompatible pack has the highest version and bytes that are no pack: opened, it would be
  // removed with a warning.
  const std::vector<policy_pack::PolicyPackDef> packs{definition("test-pack-v1", 1, "test-adapter"),
                                                      definition("other-pack-v9", 9, "other-adapter"),
                                                      definition("test-pack-v2", 2, "test-adapter")};
  auto put = [&](const policy_pack::PolicyPackDef& def, std::string_view bytes) {
    const auto path = models::installed_pack_path(def, world.io).value();
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  auto document = [](const pl::PolicyPack& pack) {
    // Writes a pack in its stored form. The compatible adapter comes from the pack itself, so it
    // agrees with the definition the file is stored under.
    OrderedJson json = {{"pack_version", 1}, {"compatible_adapter", pack.compatible_adapter}, {"contract_version", 7},
                        {"entries", pack.entries}};
    return json.dump();
  };
  put(packs[0], document(marker_pack("v1:")));
  const auto incompatible = put(packs[1], "not a pack");
  // The missing entry makes the newer pack unusable as a whole: none of its other texts may be
  // mixed into the answer.
  put(packs[2], document(marker_pack("v2:", {"web.hyp.s4_tie"})));

  PackStore store;
  // The filled slot could serve as well, so a "v1:" text in the answer shows that the stored packs
  // are used instead.
  fill_slots(store, marker_pack("slot:"));
  ServingRequests requests;
  // Must exist before the call, or the warning would be logged with nothing there to catch it.
  palisor::testing::ScopedCapture capture;
  auto texts = web_prompt_texts_for_request(store, requests, std::nullopt, {adapters, packs}, world.io);
  ASSERT_TRUE(texts) << texts.error();
  // This key is present in version 2 too, so the "v1:" prefix proves that the whole set came from
  // the older pack.
  EXPECT_EQ(texts->at("web.hyp.s4_nontie"), "v1:web.hyp.s4_nontie");
  // The whole list is compared: one warning for version 2, and none for the incompatible pack,
  // which must not be opened.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kServingTarget),
            (std::vector<std::string>{
                "[serving] pack test-pack-v2 unusable: policy pack is missing required entry: web.hyp.s4_tie"}));
  EXPECT_TRUE(std::filesystem::exists(incompatible));

  // The reply object: the 54 members in byte order of their keys.
  const std::string written = serialize_web_prompt_texts(*texts).dump();
  EXPECT_TRUE(written.starts_with(R"({"web.compose.abc_expand_system":"v1:web.compose.abc_expand_system",)")) << written;
  EXPECT_TRUE(written.ends_with(R"("web.writeup_v7.session_paragraph_system":"v1:web.writeup_v7.session_paragraph_system"})"));
  EXPECT_EQ(serialize_web_prompt_texts({}).dump(), "{}");

  // Nothing stored for any candidate: not ready, though the slot holds a set.
  std::filesystem::remove_all(world.models_dir());
  // The registry still names two compatible packs, so the slot is no substitute for their missing
  // files; it serves only in the other test's case of an empty registry.
  EXPECT_EQ(web_prompt_texts_for_request(store, requests, std::nullopt, {adapters, packs}, world.io).error(),
            "AI is not ready to generate yet.");
}

}  // namespace
}  // namespace palisor::prompts
