// A copy whose destination hangs while its temporary file is created, as on a frozen or dead mount:
// a passphrase backup or a snapshot export into a healthy folder beside it is answered as if it
// were not there, the folders the end says it waits on name the hung one, and the end's clean-up
// waits for none of it. A backup held in its copy (its destination hanging at the first write, its
// source waiting half read, its re-key held in the engine) holds no read or write of the main
// database, no checkpoint writes into the file it copies, and the copy is the database as it
// stood when the backup began.
#include "backup/commands.hpp"
#include "backup/passphrase_copy.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "db/checkpoint.hpp"
#include "db/custody.hpp"
#include "db/settings_commands.hpp"
#include "db/state.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "ends_within.hpp"
#include "held_engine_writes.hpp"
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
// How long a call that must not wait for a held copy at all (a command on the main database, the
// end's clean-up) may take: only a fault (a call waiting for the copy) reaches it.
constexpr auto kAnsweredBound = std::chrono::seconds(10);

// The backup commands and the settings commands on a runtime with a worker for each of two
// copies, over a file layer whose faults each case sets.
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
    auto commands = backup::backup_commands(io);
    for (auto& command : db::settings_commands()) commands.push_back(std::move(command));
    dispatcher = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(commands)), app);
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

// Runs `act` on a thread of its own and answers whether it ended within kAnsweredBound. When it
// did not, the test fails saying `what` waited, and `release` lets the held copy go so that it can
// end after all.
bool answered_at_once(const std::string& what, const std::function<void()>& act, const std::function<void()>& release) {
  auto ended = std::async(std::launch::async, act);
  if (ended.wait_for(kAnsweredBound) == std::future_status::ready) return true;
  ADD_FAILURE() << what << " waited for the copy";
  release();
  ended.wait();
  return false;
}

std::int64_t count_of(db::Connection& connection, const std::string& sql) {
  auto value = db::query_int64(connection.handle(), sql);
  EXPECT_TRUE(value) << sql << ": " << value.error().message;
  return value.value_or(-1);
}

// The first bytes of every filler row, in order: what a copy of the rows as they stood must hold.
std::string fingerprint(db::Connection& connection) {
  auto text = db::query_text(connection.handle(),
                             "SELECT group_concat(hex(substr(data, 1, 4)), '') FROM (SELECT data FROM filler ORDER BY rowid)");
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

TEST(HungDestinationTest, ABackupHeldInItsCopyHoldsNoCommandAndCopiesTheDatabaseAsItStood) {
  // Where the copy is held; `pinned`: while the bytes are read the file must not change.
  struct Case {
    const char* what;
    std::optional<fs::Fault> fault;  // on the file layer
    bool in_rekey = false;           // else: the engine holds the re-key's journal
    bool pinned = true;
  };
  const std::vector<Case> cases = {
      {"the destination hangs at the copy's first write",
       fs::Fault{.op = fs::FsOp::Write, .path_pattern = "*/healthy/copy.db.*", .error_number = 0, .hold = true}},
      {"the source waits half read",
       fs::Fault{.op = fs::FsOp::ReadAt, .path_pattern = "*/palisor.db", .error_number = 0, .skip = 1, .hold = true}},
      {"the engine holds the re-key", std::nullopt, true, false},
  };
  constexpr int kRowsBefore = 600;  // 4,000 bytes each: more than one chunk of the byte copy
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyedDatabases dbs(KeyedDatabases::Schema::Latest);
    TempDir data_home;
    TempDir out;
    const stdfs::path healthy = out / "healthy";
    stdfs::create_directories(healthy);
    dbs.exec(false, "CREATE TABLE filler (data BLOB); INSERT INTO settings (key, value) VALUES ('before', '\"kept\"');"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(kRowsBefore) + ") INSERT INTO filler SELECT randomblob(4000) FROM n;");
    const std::string stood = fingerprint(**db::select_connection(*dbs.state(), false));
    CopyCommands commands(dbs.state(), data_home.path());
    std::optional<HeldEngineWrites> engine;
    if (c.fault) commands.files.inject(*c.fault);
    if (c.in_rekey) engine.emplace("copy.db.", "-journal");
    const auto release = [&] {
      commands.files.release_held();
      if (engine) engine->release();
    };
    const auto backup =
        commands.shell->call("backup_database", {{"path", (healthy / "copy.db").string()}, {"passphrase", kHungPassphrase}});
    ASSERT_TRUE(engine ? engine->wait_until_held() : commands.files.wait_until_held(1, kHungBound))
        << "the copy was never held";
    const std::string file_before = testing::read_file_text(dbs.main_path());

    // A read and a write through the commands, then writes enough for the main connection's
    // automatic checkpoints (a thousand pages of log), each answered while the copy stays held.
    answered_at_once("a read", [&] {
      EXPECT_EQ(commands.shell->call("get_setting", {{"key", "before"}}).wait().value, "kept");
    }, release);
    answered_at_once("a write", [&] {
      EXPECT_TRUE(commands.shell->call("set_setting", {{"key", "during"}, {"value", 1}}).wait().ok);
    }, release);
    answered_at_once("writes past the automatic checkpoint", [&] {
      dbs.exec(false, "UPDATE filler SET data = randomblob(4000);");
      for (int i = 0; i < 30; ++i) {
        dbs.exec(false, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                        "INSERT INTO filler SELECT randomblob(4000) FROM n;");
      }
    }, release);
    if (c.pinned) {
      EXPECT_TRUE(testing::read_file_text(dbs.main_path()) == file_before) << "a checkpoint wrote into the file being copied";
    } else {
      // The bytes are read: the file is free for a full checkpoint again.
      answered_at_once("a full checkpoint", [&] {
        auto connection = db::select_connection(*dbs.state(), false);
        ASSERT_TRUE(connection);
        EXPECT_TRUE(db::checkpoint_truncate(**connection)) << "the copy still keeps its source";
      }, release);
    }

    release();
    const shell::CallAnswer ended = answer_of(backup, "the held backup");
    ASSERT_TRUE(ended.ok) << ended.value.dump();
    auto copy = db::open_keyed_connection(healthy / "copy.db", db::OpenMode::ReadOnly,
                                          db::KeySource::passphrase(kHungPassphrase));
    ASSERT_TRUE(copy) << db::open_error_message(copy.error());
    EXPECT_EQ(db::query_text(copy->handle(), "PRAGMA integrity_check").value_or("no answer"), "ok");
    EXPECT_EQ(count_of(*copy, "SELECT count(*) FROM filler"), kRowsBefore);
    EXPECT_EQ(fingerprint(*copy), stood) << "the copy holds rows as they were changed during it";
    EXPECT_EQ(count_of(*copy, "SELECT count(*) FROM settings WHERE key = 'before'"), 1);
    EXPECT_EQ(count_of(*copy, "SELECT count(*) FROM settings WHERE key = 'during'"), 0);
    auto live = db::select_connection(*dbs.state(), false);
    ASSERT_TRUE(live);
    EXPECT_EQ(count_of(**live, "SELECT count(*) FROM filler"), kRowsBefore + 3000);
    EXPECT_EQ(count_of(**live, "SELECT count(*) FROM settings WHERE key = 'during'"), 1);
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
  std::size_t found = 0;
  if (!testing::ends_within(kAnsweredBound, [&found] { found = backup::remove_cut_copies(); })) {
    std::fputs("the end's clean-up waited for the creation that hangs\n", stderr);
    std::_Exit(6);
  }
  if (found != 1) std::_Exit(3);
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
