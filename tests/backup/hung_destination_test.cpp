// A copy whose destination hangs while its temporary file is created, as on a frozen or dead mount:
// a passphrase backup or a snapshot export into a healthy folder beside it is answered as if it
// were not there, the folders the end says it waits on name the hung one, and the end's clean-up
// waits for none of it.
#include "backup/commands.hpp"
#include "backup/passphrase_copy.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "keyed_databases.hpp"
#include "snapshot_to_export.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

constexpr const char* kHungPassphrase = "a passphrase long enough";
constexpr auto kHungBound = std::chrono::seconds(30);  // far past any working copy: only a fault reaches it

// The backup commands on a runtime with a worker for each of two copies, over a file layer whose
// faults each case sets.
struct CopyCommands {
  CopyCommands(const std::shared_ptr<db::DbState>& state, const stdfs::path& data_home)
      : registry(std::make_shared<StateRegistry>()),
        shell(std::make_shared<FakeShell>()),
        runtime(std::make_shared<Runtime>(clock, RuntimeOptions{2, 1})) {
    registry->manage(state);
    const std::string base = data_home.string();
    const IoPorts io{files, clock, [base](std::string_view name) -> std::optional<std::string> {
                       if (name == "XDG_DATA_HOME") return base;
                       return std::nullopt;
                     }};
    AppHandle app(registry, shell, runtime, std::make_shared<const config::AppContext>());
    dispatcher = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(backup::backup_commands(io)), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher->handler();
    shell->set_handlers(std::move(handlers));
  }
  ~CopyCommands() { runtime->shutdown(); }

  fs::FaultyFs files;  // first: outlives the jobs that use it
  clock::ManualClock clock;
  std::shared_ptr<StateRegistry> registry;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<Dispatcher> dispatcher;
};

shell::CallAnswer answer_of(const FakeShell::PendingCall& call, const std::string& what) {
  if (call.answer.wait_for(kHungBound) != std::future_status::ready) {
    ADD_FAILURE() << what << " was not answered";
    return shell::CallAnswer{false, "no answer"};
  }
  return call.wait();
}

TEST(HungDestinationTest, ACopyWhoseFolderHangsHoldsOnlyItself) {
  using Call = std::function<FakeShell::PendingCall(CopyCommands&, const stdfs::path&)>;
  const Call backup = [](CopyCommands& commands, const stdfs::path& path) {
    return commands.shell->call("backup_database", {{"path", path.string()}, {"passphrase", kHungPassphrase}});
  };
  const Call snapshot_export = [](CopyCommands& commands, const stdfs::path& path) {
    return commands.shell->call("export_snapshot",
                                {{"fileName", kSnapshotToExport}, {"destPath", path.string()}, {"passphrase", kHungPassphrase}});
  };
  struct Case {
    const char* what;
    Call hung;
    Call beside;
  };
  const std::vector<Case> cases = {
      {"a backup hangs, an export into a healthy folder", backup, snapshot_export},
      {"an export hangs, a backup into a healthy folder", snapshot_export, backup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Databases of the case's own: the end of a case's runtime closes their backup turns for good.
    KeyedDatabases dbs(KeyedDatabases::Schema::Latest);
    TempDir data_home;
    TempDir out;
    place_snapshot_to_export(dbs, data_home.path());
    const stdfs::path frozen = out / "frozen";
    const stdfs::path healthy = out / "healthy";
    stdfs::create_directories(frozen);
    stdfs::create_directories(healthy);
    CopyCommands commands(dbs.state(), data_home.path());
    commands.files.inject(
        {.op = fs::FsOp::OpenAt, .path_pattern = (frozen / "*.tmp").string(), .error_number = 0, .hold = true});
    const auto hung = c.hung(commands, frozen / "copy.db");
    ASSERT_TRUE(commands.files.wait_until_held(1, kHungBound)) << "the copy never came to create its file";

    const shell::CallAnswer beside = answer_of(c.beside(commands, healthy / "copy.db"), "the copy beside it");
    EXPECT_TRUE(beside.ok) << beside.value.dump();
    EXPECT_THAT(testing::sorted_file_names(healthy), ElementsAre("copy.db"));
    EXPECT_THAT(backup::folders_being_written(), ElementsAre(frozen));

    commands.files.release_held();
    const shell::CallAnswer ended = answer_of(hung, "the copy that hung");
    EXPECT_TRUE(ended.ok) << ended.value.dump();
    EXPECT_THAT(testing::sorted_file_names(frozen), ElementsAre("copy.db"));
    EXPECT_TRUE(backup::folders_being_written().empty());
  }
}

// In a forked child: a copy hangs creating its temporary file, the end's clean-up runs meanwhile
// and must not wait for it, then the folder answers again. The copy must then take back the file
// the end could not know of and end as stopped. Exits 0, or with the step that went wrong.
[[noreturn]] void end_during_a_hung_creation(const stdfs::path& source, const stdfs::path& destination,
                                             const stdfs::path& records) {
  static fs::FaultyFs hanging;  // lives as long as the process
  hanging.inject({.op = fs::FsOp::OpenAt,
                  .path_pattern = (destination.parent_path() / "*.tmp").string(),
                  .error_number = 0,
                  .hold = true});
  auto copied = std::make_shared<std::promise<std::expected<void, std::string>>>();
  std::thread([=] {
    copied->set_value(
        backup::write_passphrase_copy(source, destination, db::SecretText(kHungPassphrase), records, hanging));
  }).detach();
  if (!hanging.wait_until_held(1, kHungBound)) std::_Exit(2);
  if (backup::remove_cut_copies() != 1) std::_Exit(3);
  hanging.release_held();
  auto answer = copied->get_future();
  if (answer.wait_for(kHungBound) != std::future_status::ready) std::_Exit(4);
  const auto result = answer.get();
  std::_Exit(!result && result.error() == backup::kCopyStopped ? 0 : 5);
}

TEST(HungDestinationTest, AnEndDuringAHungCreationWaitsForNoneAndTheCopyLeavesNothing) {
  KeyedDatabases dbs(KeyedDatabases::Schema::Latest);
  TempDir out;
  const stdfs::path records = out / "records";
  const stdfs::path frozen = out / "frozen";
  stdfs::create_directories(frozen);
  EXPECT_EXIT(end_during_a_hung_creation(dbs.main_path(), frozen / "copy.db", records), ::testing::ExitedWithCode(0),
              "");
  EXPECT_TRUE(testing::sorted_file_names(frozen).empty());
  EXPECT_TRUE(testing::sorted_file_names(records).empty());
}

// In a forked child: two copies have made their files, one in a folder whose removals hang; the
// end's clean-up runs and must remove the healthy folder's file while the other hangs. Exits 0, or
// with the step that went wrong.
[[noreturn]] void end_beside_a_hung_removal(const stdfs::path& frozen, const stdfs::path& healthy) {
  static fs::FaultyFs hanging;  // lives as long as the process
  auto frozen_folder = fs::DestinationFolder::open(hanging, frozen);
  auto healthy_folder = fs::DestinationFolder::open(hanging, healthy);
  if (!frozen_folder || !healthy_folder) std::_Exit(2);
  // The frozen folder's copy first: the end comes to it first.
  static auto frozen_copy = backup::create_recorded_copy(*frozen_folder, "frozen.tmp");
  static auto healthy_copy = backup::create_recorded_copy(*healthy_folder, "healthy.tmp");
  if (frozen_copy.outcome != backup::RecordedCreation::Created ||
      healthy_copy.outcome != backup::RecordedCreation::Created) {
    std::_Exit(3);
  }
  hanging.inject({.op = fs::FsOp::RemoveAt, .path_pattern = (frozen / "*").string(), .error_number = 0, .hold = true});
  std::thread([] { (void)backup::remove_cut_copies(); }).detach();
  if (!hanging.wait_until_held(1, kHungBound)) std::_Exit(4);
  // The healthy folder's file goes while the frozen one's removal still hangs.
  const auto deadline = std::chrono::steady_clock::now() + kHungBound;
  while (stdfs::exists(healthy / "healthy.tmp")) {
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  hanging.release_held();
  std::_Exit(0);
}

TEST(HungDestinationTest, AnEndsRemovalThatHangsHoldsNoOtherCopysRemoval) {
  TempDir out;
  const stdfs::path frozen = out / "frozen";
  const stdfs::path healthy = out / "healthy";
  stdfs::create_directories(frozen);
  stdfs::create_directories(healthy);
  EXPECT_EXIT(end_beside_a_hung_removal(frozen, healthy), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(testing::sorted_file_names(healthy).empty());
}

}  // namespace
}  // namespace palisor::testing
