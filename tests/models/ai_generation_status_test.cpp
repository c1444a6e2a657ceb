// The readiness of the tuned models over real files and set transfer states, its JSON form, and
// the command and event that carry it.
#include "models/ai_generation_status.hpp"
#include "models/commands.hpp"

#include "core/dispatcher.hpp"
#include "fake_shell.hpp"
#include "models_world.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace palisor::models {
namespace {

using testing::ModelsWorld;
using State = AiGenerationStatus::State;

// The three composites of the 4B base.
constexpr const char* kSmallComposites[] = {"palisor-tuned:qwen3.5-4b-fba-v1", "palisor-tuned:qwen3.5-4b-narrative-v3",
                                            "palisor-tuned:qwen3.5-4b-narrative-v2"};

// Readiness is worked out from three things the tests set apart from each other: the files in the
// world's folders, the two transfer states and the catalogue. GoogleTest makes a new fixture for
// each test, so neither files nor errors carry over.
class ReadinessTest : public ::testing::Test {
 protected:
  // The result is compared as JSON text, so the order of the members and the absence of unused
  // ones are checked along with the state.
  std::string status() {
    return write_json(ai_generation_status_json(compute_ai_generation_status(program_catalogue(), adapters, packs, world.io)));
  }
  void install_small_base() { world.put("Qwen_Qwen3.5-4B-Q4_K_M.gguf"); }
  // Only the composites of the 4B base get files. Those of the 9B base stay without, which the
  // first test relies on.
  void install_small_tuned_files() {
    for (const char* name : kSmallComposites) {
      world.put_adapter(name);
      world.put_pack(name);
    }
  }

  ModelsWorld world;
  AdapterFetchState adapters;
  PackFetchState packs;
};

TEST_F(ReadinessTest, IdleUntilABaseOfATunedModelIsInstalled) {
  install_small_tuned_files();
  // Tuned files alone do not count: without an installed base no composite is a candidate, and the
  // state is idle rather than ready.
  EXPECT_EQ(status(), R"({"state":"idle"})");
  world.put("Qwen_Qwen3.5-9B-Q4_K_M.gguf");  // its composites have no files
  EXPECT_EQ(status(), R"({"state":"stopped"})");
}

TEST_F(ReadinessTest, ReadyOnlyWhileEveryCandidateHasItsAdapterAndPack) {
  install_small_base();
  EXPECT_EQ(status(), R"({"state":"stopped"})");
  install_small_tuned_files();
  EXPECT_EQ(status(), R"({"state":"ready"})");
  // A pack removed by hand shows at the next computation: nothing is cached.
  std::filesystem::remove(world.pack_path(kSmallComposites[1]));
  EXPECT_EQ(status(), R"({"state":"stopped"})");
  world.put_pack(kSmallComposites[1]);
  // The pack was put back first, so the adapter is the only thing missing. The folder carries the
  // composite's name with the colon turned into a dash.
  std::filesystem::remove_all(world.adapters_dir() / "palisor-tuned-qwen3.5-4b-narrative-v2");
  EXPECT_EQ(status(), R"({"state":"stopped"})");
}

TEST_F(ReadinessTest, NotReadyStatesFollowTheTransferState) {
  install_small_base();
  // The reported progress is the finished bytes plus those of the running file: 1048576 + 524288 =
  // 1572864, out of 4194304.
  adapters.completed_bytes = 1048576;
  adapters.downloaded_bytes = 524288;
  adapters.total_bytes = 4194304;
  {
    // Holding the permit stands for a fetch in progress. No flag is set, so the "downloading"
    // state comes from the lock being taken. The permit goes back at the end of this block.
    auto held = adapters.fetch_lock->try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(status(), R"({"state":"downloading","downloaded_bytes":1572864,"total_bytes":4194304})");
  }
  EXPECT_TRUE(adapters.fetch_lock->try_acquire());  // the computation gave its permit back

  **packs.last_error.lock() = "pack fetch failed";
  EXPECT_EQ(status(), R"({"state":"failed","message":"pack fetch failed"})");
  **adapters.last_error.lock() = "adapter fetch failed";
  // Both cells now hold a text, and the adapter's is reported before the pack's.
  EXPECT_EQ(status(), R"({"state":"failed","message":"adapter fetch failed"})");
  packs.fetch_active = true;  // a running transfer counts before a recorded failure
  // Here the pack transfer is the active one, yet the byte counts are still those of the adapter
  // state.
  EXPECT_EQ(status(), R"({"state":"downloading","downloaded_bytes":1572864,"total_bytes":4194304})");
  packs.fetch_active = false;

  // A poisoned error cell counts as none.
  try {
    // The exception leaves the block while the guard is held, and that poisons the cell. The
    // adapter's text is then passed over and the pack's message is reported again.
    auto guard = adapters.last_error.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(status(), R"({"state":"failed","message":"pack fetch failed"})");

  install_small_tuned_files();
  EXPECT_EQ(status(), R"({"state":"ready"})");  // ready wins over a failure or a transfer
}

TEST_F(ReadinessTest, IdleWithoutAdaptersOrWithoutAModelsFolder) {
  OrderedJson doc = testing::shipped_document();
  doc["adapters"] = OrderedJson::array();
  doc["composites"] = OrderedJson::array();
  doc["policy_packs"] = OrderedJson::array();
  const ModelCatalogue empty = testing::catalogue_from(doc, program_catalogue().bases());
  install_small_base();
  // The base is installed, so idle can only come from the catalogue having no composites.
  EXPECT_EQ(compute_ai_generation_status(empty, adapters, packs, world.io).state, State::Idle);

  IoPorts nowhere;
  // No environment variable has a value, so no models folder can be found. That gives idle, not an
  // error.
  nowhere.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(compute_ai_generation_status(program_catalogue(), adapters, packs, nowhere).state, State::Idle);
}

TEST_F(ReadinessTest, TheCommandAnswersAndTheEventCarriesTheProgramsReadiness) {
  clock::ManualClock clock;
  auto registry = std::make_shared<StateRegistry>();
  auto fetch = std::make_shared<AdapterFetchState>();
  // The test keeps its own pointer to the managed state, so the failure it records below is the
  // one the command reads.
  registry->manage(fetch);
  registry->manage(std::make_shared<PackFetchState>());
  auto shell = std::make_shared<palisor::testing::FakeShell>();
  auto runtime = std::make_shared<Runtime>(clock);
  AppHandle app(registry, shell, runtime, std::make_shared<const config::AppContext>());
  Dispatcher dispatcher(std::make_shared<const CommandTable>(CommandTable(model_commands(world.io))), app);
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  shell->set_handlers(std::move(handlers));

  install_small_base();
  **fetch->last_error.lock() = "Retry the download.";
  auto answer = shell->call("get_ai_generation_status", Json::object()).wait();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), R"({"state":"failed","message":"Retry the download."})");

  install_small_tuned_files();
  emit_ai_generation_status(app, world.io);
  const auto events = shell->events();
  // Exactly one event: the command before it answered its caller without sending any.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ai-generation-status");
  EXPECT_EQ(events[0].payload.dump(), R"({"state":"ready"})");
  EXPECT_FALSE(events[0].target);
  // The handler came from the local dispatcher, so it is taken out of the shell before the runtime
  // stops and the locals go away.
  shell->set_handlers({});
  runtime->shutdown();
}

}  // namespace
}  // namespace palisor::models
