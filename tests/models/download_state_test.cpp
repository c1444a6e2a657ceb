// The checkpoint file (its readable forms and its writes), the progress commands over it and
// over DownloadState, and the cancel flag.
#include "models/commands.hpp"
#include "models/download_progress.hpp"
#include "models/part_manifest.hpp"

#include "core/dispatcher.hpp"
#include "fake_shell.hpp"
#include "models_world.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace palisor::models {
namespace {

using testing::ModelsWorld;


// Each text is written to the same file and read back. Key order and unknown keys don't matter,
// and an array of the two values in order is read too. A doubled or missing key, a negative or
// fractional number, an extra array element, text after the end and an empty file must each give
// an error.
TEST(PartManifest, ReadableAndUnreadableCheckpoints) {
  ModelsWorld world;
  // 12 MiB in total, with 3 MiB of the first chunk written and none of the second.
  const PartManifest example{12582912, {3145728, 0}};
  const std::pair<const char*, std::optional<PartManifest>> cases[] = {
      {R"({"total_bytes":12582912,"written":[3145728,0]})", example},
      {R"({"written":[3145728,0],"extra":{"a":1},"total_bytes":12582912})", example},
      {"[12582912,[3145728,0]]", example},
      {R"({"total_bytes":1,"written":[]})", PartManifest{1, {}}},
      {R"({"total_bytes":1,"total_bytes":1,"written":[1]})", std::nullopt},
      {R"({"total_bytes":1,"written":[1],"written":[1]})", std::nullopt},
      {R"({"total_bytes":100})", std::nullopt},
      {R"({"total_bytes":-1,"written":[]})", std::nullopt},
      {R"({"total_bytes":1,"written":[1.5]})", std::nullopt},
      {"[1,[1],2]", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"total_bytes":1,"written":[1]} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    world.put("x.gguf.part.json", text);
    auto read = read_part_manifest(world.models_dir() / "x.gguf.part.json");
    if (expected) {
      ASSERT_TRUE(read) << text << ": " << read.error();
      EXPECT_EQ(*read, *expected) << text;
    } else {
      EXPECT_FALSE(read) << text;
    }
  }
  // A missing file is an error as well, not an empty checkpoint.
  EXPECT_FALSE(read_part_manifest(world.models_dir() / "missing.json"));
}

TEST(PartManifest, WriteReplacesTheCheckpointWholeAndLeavesNoTemporaryFile) {
  ModelsWorld world;
  const auto path = world.models_dir() / "x.gguf.part.json";
  world.put("x.gguf.part.json", "old");
  // A temporary file left behind must neither stop the next write nor remain after it.
  world.put("x.gguf.part.json.tmp", "left by a stopped run");
  ASSERT_TRUE(write_part_manifest(PartManifest{10, {1, 2}}, path));
  EXPECT_EQ(palisor::testing::read_file_text(path), R"({"total_bytes":10,"written":[1,2]})");
  EXPECT_FALSE(std::filesystem::exists(world.models_dir() / "x.gguf.part.json.tmp"));
  EXPECT_EQ(part_manifest_temp_path(path), world.models_dir() / "x.gguf.part.json.tmp");

  // A failed rename keeps the previous checkpoint and removes the temporary file.
  fs::FaultyFs faulty;
  // Fails the last step, when the new text is already in the temporary file but has not yet taken
  // the checkpoint's place.
  faulty.inject({.op = fs::FsOp::Rename, .error_number = EIO});
  EXPECT_EQ(write_part_manifest(PartManifest{10, {5, 5}}, path, faulty).error(),
            "Failed to write manifest: Input/output error (os error 5)");
  // Still 1 and 2, not the 5 and 5 of the failed write.
  EXPECT_EQ(palisor::testing::read_file_text(path), R"({"total_bytes":10,"written":[1,2]})");
  EXPECT_FALSE(std::filesystem::exists(world.models_dir() / "x.gguf.part.json.tmp"));

  // A link planted at the temporary name is not written through.
  const auto elsewhere = world.data_dir() / "elsewhere";
  // Names given to put() start at the models folder, so this lands one level up, at the path in
  // `elsewhere`.
  world.put("../elsewhere", "keep");
  std::filesystem::create_symlink(elsewhere, world.models_dir() / "x.gguf.part.json.tmp");
  // Unlike the plain leftover file above, a link makes the write fail, and the link's target keeps
  // its text.
  EXPECT_FALSE(write_part_manifest(PartManifest{10, {1, 2}}, path));
  EXPECT_EQ(palisor::testing::read_file_text(elsewhere), "keep");
}

// Sends commands through the fake shell and a real dispatcher, so the tests see the answers a
// caller gets, argument errors included. The tests set the fields of `state` directly in place of
// a running download.
class ProgressCommandsTest : public ::testing::Test {
 protected:
  ProgressCommandsTest() {
    // The registry shares this very object with the commands, so what a test stores in `state`
    // shows in the next answer.
    registry->manage(state);
    AppHandle app(registry, shell, runtime, std::make_shared<const config::AppContext>());
    Dispatcher dispatcher(std::make_shared<const CommandTable>(CommandTable(model_commands(world.io))), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher.handler();
    shell->set_handlers(std::move(handlers));
  }
  ~ProgressCommandsTest() override {
    // The handlers go first, so the shell no longer passes calls to the dispatcher's handler once
    // the runtime shuts down.
    shell->set_handlers({});
    runtime->shutdown();
  }
  // Blocks until the command has answered, so a test can change the state or the files between two
  // calls without a race.
  shell::CallAnswer call(const std::string& command, Json args = Json::object()) {
    return shell->call(command, std::move(args)).wait();
  }

  ModelsWorld world;
  clock::ManualClock clock;
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<palisor::testing::FakeShell> shell = std::make_shared<palisor::testing::FakeShell>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<DownloadState> state = std::make_shared<DownloadState>();
};

TEST_F(ProgressCommandsTest, CheckDownloadProgressSumsTheCheckpointOnly) {
  const auto progress = [&](const char* name) { return call("check_download_progress", {{"name", name}}).value.dump(); };
  EXPECT_EQ(progress("qwen3.5:4b"), "0");  // no checkpoint
  // The answer is the sum of the written counts, 10 + 20 + 30 = 60; the total of 100 plays no
  // part.
  world.put("Qwen_Qwen3.5-4B-Q4_K_M.gguf.part.json", R"({"total_bytes":100,"written":[10,20,30]})");
  world.put("Qwen_Qwen3.5-4B-Q4_K_M.gguf", "");  // an installed file is not looked at
  EXPECT_EQ(progress("qwen3.5:4b"), "60");
  // A checkpoint cut off in the middle counts as no progress; the command still answers 0 and not
  // an error.
  world.put("Qwen_Qwen3.5-4B-Q4_K_M.gguf.part.json", R"({"total_bytes":100,"written":[10,)");
  EXPECT_EQ(progress("qwen3.5:4b"), "0");
  // Twice the largest 64-bit value would wrap round to 18446744073709551614; the sum has to stop
  // at the maximum instead.
  world.put("Qwen_Qwen3.5-4B-Q4_K_M.gguf.part.json",
            R"({"total_bytes":1,"written":[18446744073709551615,18446744073709551615]})");
  EXPECT_EQ(progress("qwen3.5:4b"), "18446744073709551615");
  EXPECT_EQ(progress("palisor-tuned:qwen3.5-4b-fba-v1"), "0");

  // Names are matched by exact case, so a capital Q makes a known model unknown.
  auto unknown = call("check_download_progress", {{"name", "Qwen3.5:4b"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Unknown model: Qwen3.5:4b");
  EXPECT_EQ(call("check_download_progress").value,
            "invalid args `name` for command `check_download_progress`: command check_download_progress missing "
            "required key name");
}

TEST_F(ProgressCommandsTest, QueryActiveDownloadAnswersTheLastRecordOnceASizeIsKnown) {
  EXPECT_EQ(call("query_active_download").value.dump(), "null");
  **state->active_name->lock() = "qwen3.5:4b";
  EXPECT_EQ(call("query_active_download").value.dump(), "null");  // still probing: no size yet
  // A total above zero is what turns the answer from null into a record; percent is then 1048576
  // of 4194304, or 25.
  state->total_bytes->store(4194304);
  state->downloaded_bytes->store(1048576);
  // 2.5 has an exact binary form, so the float prints without stray digits in the compared text.
  state->speed_mbps->store(2.5f);
  state->verifying->store(true);
  EXPECT_EQ(call("query_active_download").value.dump(),
            R"({"name":"qwen3.5:4b","downloaded_bytes":1048576,"total_bytes":4194304,"percent":25.0,)"
            R"("speed_mbps":2.5,"verifying":true})");

  // The exception leaves the block while the guard is held, which poisons the lock. The query must
  // then answer null, although the sizes stored above are still there.
  try {
    auto guard = state->active_name->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("query_active_download").value.dump(), "null");
}

// Follows the flag through its three readings: false at the start, true once set, and false again
// after poisoning, even though the stored value is still true.
TEST(DownloadState, CancelFlagReadsFalseWhenPoisoned) {
  DownloadState state;
  EXPECT_FALSE(is_cancel_requested(*state.cancel_requested));
  **state.cancel_requested->lock() = true;
  EXPECT_TRUE(is_cancel_requested(*state.cancel_requested));
  try {
    // The guard has to be alive at the throw; one released earlier would leave the lock unpoisoned
    // and the flag reading true.
    auto guard = state.cancel_requested->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(is_cancel_requested(*state.cancel_requested));
  // The poisoned flag has no effect on the download lock, whose turn can still be taken.
  EXPECT_TRUE(state.download_lock->try_acquire());
}

}  // namespace
}  // namespace palisor::models
