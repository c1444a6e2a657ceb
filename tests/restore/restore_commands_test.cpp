// The main window's installing restores through the dispatcher: a passphrase backup and a
// managed snapshot replace live data (restored rows, "db-restored", a pre-restore snapshot, the
// same data after a restart), and a fault at each step of the installation leaves the old or the
// new database whole, with the main database usable or marked unavailable as the step requires.
#include "backup/commands.hpp"
#include "core/app_identity.hpp"
#include "core/turn_queue.hpp"
#include "db/close_call.hpp"
#include "db/custody.hpp"
#include "db/state.hpp"
#include "db/statements.hpp"
#include "restore/commands.hpp"
#include "restore/pending_restore.hpp"
#include "restore/restore_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "keyed_databases.hpp"
#include "restore_world.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

using ::testing::HasSubstr;

class RestoreCommandsTest {
 public:
  RestoreCommandsTest()
      : io_{world_.faults(), clock::system_clock(),  // the snapshot copy waits on the clock between steps
           
            [base = data_home_.path().string()](std::string_view name) -> std::optional<std::string> {
              if (name == "XDG_DATA_HOME") return base;
              return std::nullopt;
            }},
        harness_(restore::restore_commands(io_), world_.dbs().state()) {}
  ~RestoreCommandsTest() { (void)restore::discard_pending_restore(); }

  std::int64_t live_students() {
    auto held = db::select_connection(*world_.dbs().state(), false);
    if (!held) return -1;
    return db::query_int64((*held)->handle(), "SELECT COUNT(*) FROM students").value_or(-1);
  }
  // What a new start would see in the database file.
  std::int64_t students_after_restart() {
    auto opened = db::open_keyed_connection(world_.live_db(), db::OpenMode::ReadOnly, db::KeySource::installed());
    if (!opened) return -1;
    return db::query_int64(opened->handle(), "SELECT COUNT(*) FROM students").value_or(-1);
  }
  std::string preview_token(const std::filesystem::path& file) {
    auto previewed = harness_.call("restore_database", {{"path", file.string()}});
    if (previewed.value.contains("token")) return previewed.value["token"].get<std::string>();
    return {};
  }
  std::filesystem::path snapshots_folder() const { return *app_identity::app_data_dir(io_.env) / "snapshots"; }
  // `copy` placed in the snapshots folder as a managed snapshot; answers its file name.
  std::string managed_snapshot_of(const std::filesystem::path& copy) const {
    const std::string name = "manual-20240101T000000Z.db";
    std::filesystem::create_directories(snapshots_folder());
    std::filesystem::copy_file(copy, snapshots_folder() / name);
    return name;
  }
  std::size_t pre_restore_snapshots() {
    std::size_t found = 0;
    const auto folder = snapshots_folder();
    if (!std::filesystem::exists(folder)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("prerestore-")) ++found;
    }
    return found;
  }

  TempDir data_home_;
  RestoreWorld world_;
  IoPorts io_;
  CommandHarness harness_;
};

TEST(RestoreCommands, APassphraseBackupReplacesLiveDataAndSurvivesARestart) {
  RestoreCommandsTest t;
  const auto backup = t.world_.passphrase_backup("backup.db");
  t.world_.dbs().exec(false, "INSERT INTO students (id, name) VALUES ('s3', 'Cy');");
  ASSERT_EQ(t.live_students(), 3);
  const std::string token = t.preview_token(backup);
  ASSERT_FALSE(token.empty());
  auto unlocked = t.harness_.call("unlock_pending_restore", {{"token", token}, {"passphrase", kRestorePassphrase}});
  ASSERT_TRUE(unlocked.ok) << unlocked.value.dump();
  auto confirmed = t.harness_.call("confirm_restore", {{"token", token}});
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(t.live_students(), 2);
  EXPECT_EQ(t.students_after_restart(), 2);
  EXPECT_EQ(t.pre_restore_snapshots(), 1u);
  // The main database was marked unavailable (with the text data commands were refused with)
  // while the files were swapped, then restored.
  const auto events = t.harness_.shell().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "db-unavailable");
  EXPECT_THAT(events[0].payload.get<std::string>(), HasSubstr("Palisor is replacing your database"));
  EXPECT_EQ(events[1].name, "db-restored");
  auto again = t.harness_.call("confirm_restore", {{"token", token}});
  EXPECT_EQ(again.value, "Restore preview is no longer pending.");
}

TEST(RestoreCommands, AManagedSnapshotIsRestoredAndBadNamesAreRefused) {
  RestoreCommandsTest t;
  const auto folder = t.snapshots_folder();
  std::filesystem::create_directories(folder);
  std::filesystem::rename(t.world_.computer_key_copy("manual.db"), folder / "manual-20240101T000000Z.db");
  t.world_.dbs().exec(false, "DELETE FROM sessions; DELETE FROM students;");
  auto restored = t.harness_.call("restore_managed_snapshot", {{"fileName", "manual-20240101T000000Z.db"}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(t.live_students(), 2);
  EXPECT_EQ(t.harness_.call("restore_managed_snapshot", {{"fileName", "../x.db"}}).value, "Invalid snapshot name.");
  EXPECT_EQ(t.harness_.call("restore_managed_snapshot", {{"fileName", "notes.db"}}).value, "Not a managed snapshot.");
}

// An exit stops a restore at its copies, before the live database is touched: a confirmed
// preview, a managed snapshot and a new preview all answer so, and nothing is left behind.
TEST(RestoreCommands, AnExitStopsTheRestoreBeforeTheLiveDatabaseIsTouched) {
  RestoreCommandsTest t;
  const auto copy = t.world_.computer_key_copy("copy.db");
  const std::string snapshot = t.managed_snapshot_of(copy);
  t.world_.dbs().exec(false, "INSERT INTO students (id, name) VALUES ('s3', 'Cy');");
  const std::string token = t.preview_token(copy);
  ASSERT_FALSE(token.empty());
  t.harness_.runtime().request_stop();
  const std::string stopped = "Palisor is closing, so the restore was stopped before your database was touched.";
  EXPECT_EQ(t.harness_.call("confirm_restore", {{"token", token}}).value, stopped);
  EXPECT_EQ(t.harness_.call("restore_managed_snapshot", {{"fileName", snapshot}}).value, stopped);
  EXPECT_EQ(t.harness_.call("restore_database", {{"path", copy.string()}}).value["message"], stopped);
  EXPECT_EQ(t.live_students(), 3);
  EXPECT_EQ(t.students_after_restart(), 3);
  EXPECT_EQ(t.pre_restore_snapshots(), 0u);
  EXPECT_TRUE(t.world_.staging_files().empty());
}

// A restore waits for its backup turn behind the backup work that holds it, holding no thread
// (the harness has one of each), and a backup asked after it waits behind it: that backup copies
// the restored database.
TEST(RestoreCommands, ARestoreWaitsInItsBackupTurnAndIsNotOvertakenByLaterBackups) {
  RestoreCommandsTest t;
  const std::string snapshot = t.managed_snapshot_of(t.world_.computer_key_copy("copy.db"));
  t.world_.dbs().exec(false, "INSERT INTO students (id, name) VALUES ('s3', 'Cy');");
  std::vector<command::CommandSpec> commands = restore::restore_commands(t.io_);
  for (auto& spec : backup::backup_commands(t.io_)) commands.push_back(std::move(spec));
  CommandHarness harness(std::move(commands), t.world_.dbs().state());
  const std::shared_ptr<TurnQueue>& turns = t.world_.dbs().state()->backup_turns();
  auto running = turns->try_acquire();  // the backup work that holds the turn now
  ASSERT_TRUE(running);

  const auto restored = harness.shell().call("restore_managed_snapshot", {{"fileName", snapshot}});
  while (turns->waiting() < 1) std::this_thread::yield();
  TempDir out;
  const std::string passphrase = "a passphrase long enough";
  const auto later = harness.shell().call("backup_database",
                                          {{"path", (out / "later.db").string()}, {"passphrase", passphrase}});
  while (turns->waiting() < 2) std::this_thread::yield();
  running.reset();

  const shell::CallAnswer restore_answer = restored.wait();
  EXPECT_TRUE(restore_answer.ok) << restore_answer.value.dump();
  const shell::CallAnswer backup_answer = later.wait();
  ASSERT_TRUE(backup_answer.ok) << backup_answer.value.dump();
  EXPECT_EQ(t.live_students(), 2);
  auto copy = db::open_keyed_connection(out / "later.db", db::OpenMode::ReadOnly, db::KeySource::passphrase(passphrase));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(db::query_int64(copy->handle(), "SELECT COUNT(*) FROM students").value_or(-1), 2);
}

// The live database's close fails the way SQLite's does while a statement is unfinished: the
// restore stops with the live connection back in the slot (not a closed one), the mark is
// cleared, and once the close works again the same restore goes through.
TEST(RestoreCommands, AFailedCloseLeavesTheLiveConnectionInTheSlot) {
  RestoreCommandsTest t;
  const auto copy = t.world_.computer_key_copy("copy.db");
  t.world_.dbs().exec(false, "INSERT INTO students (id, name) VALUES ('s3', 'Cy');");
  {
    const db::ScopedCloseCall busy([](sqlite3* db) {
      const std::string_view name = sqlite3_db_filename(db, "main");
      return name.ends_with("/palisor.db") ? SQLITE_BUSY : sqlite3_close(db);
    });
    auto confirmed = t.harness_.call("confirm_restore", {{"token", t.preview_token(copy)}});
    EXPECT_FALSE(confirmed.ok);
    EXPECT_THAT(confirmed.value.get<std::string>(), ::testing::StartsWith("Failed to close the current database: "));
    EXPECT_EQ(t.live_students(), 3);
  }
  EXPECT_EQ(t.students_after_restart(), 3);
  std::vector<std::string> names;
  for (const auto& event : t.harness_.shell().events()) names.push_back(event.name);
  EXPECT_EQ(names, std::vector<std::string>{"db-unavailable"});  // while it ran; the answer ended it

  auto again = t.harness_.call("confirm_restore", {{"token", t.preview_token(copy)}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(t.live_students(), 2);
}

// A fault at each installation step: the database file holds the old data (3 students) or the
// new (2), never anything else, and the next start opens it.
TEST(RestoreCommands, AFaultAtEachInstallationStepLeavesOneWholeDatabase) {
  struct Case {
    const char* step;
    fs::FsOp op;
    const char* pattern;
    std::int64_t on_disk;
    bool usable;  // the main database answers data commands afterwards
  };
  const Case cases[] = {
      {"copy", fs::FsOp::Write, "*palisor.db.restoring", 3, true},
      {"flush", fs::FsOp::SyncFolder, "", 2, false},
      {"rename", fs::FsOp::Rename, "*palisor.db.restoring", 3, true},
      {"reopen", fs::FsOp::CreateFolders, "", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RestoreCommandsTest t;
    const auto copy = t.world_.computer_key_copy("copy.db");
    t.world_.dbs().exec(false, "INSERT INTO students (id, name) VALUES ('s3', 'Cy');");
    const std::string token = t.preview_token(copy);
    ASSERT_FALSE(token.empty());
    std::filesystem::create_directories(t.snapshots_folder());
    const std::string pattern = *c.pattern != '\0' ? c.pattern : t.world_.live_folder().string();
    t.world_.faults().inject({c.op, pattern, EIO, 0, fs::Fault::kAlways});
    auto confirmed = t.harness_.call("confirm_restore", {{"token", token}});
    t.world_.faults().clear();
    EXPECT_FALSE(confirmed.ok);
    EXPECT_EQ(t.students_after_restart(), c.on_disk);
    if (c.usable) {
      EXPECT_EQ(t.live_students(), 3);
    } else {
      EXPECT_EQ(t.live_students(), -1);
      const auto events = t.harness_.shell().events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().name, "db-unavailable");
    }
    EXPECT_FALSE(std::filesystem::exists(t.world_.live_db().string() + ".restoring"));
  }
}

// File operations that corrupt one byte of the restore candidate as it is flushed, the way a
// failing disk would: the copy's hash was taken over the bytes handed to the write, so only the
// checks of the opened candidate can notice.
class CorruptingCandidateFs final : public fs::FsOps {
 public:
  fs::FsResult<fs::File> open(const std::filesystem::path& p, const fs::OpenOptions& o) override { return real_.open(p, o); }
  fs::FsResult<void> write_all(fs::File& f, std::string_view b) override { return real_.write_all(f, b); }
  fs::FsResult<void> sync_file(fs::File& f) override {
    if (f.path().filename() == "palisor.db.restoring") {
      struct stat info {};
      char byte = 0;
      if (::fstat(f.fd(), &info) == 0 && info.st_size > 2000 &&
          ::pread(f.fd(), &byte, 1, info.st_size - 2000) == 1) {
        byte = static_cast<char>(byte ^ 0x5a);
        corrupted = ::pwrite(f.fd(), &byte, 1, info.st_size - 2000) == 1;
      }
    }
    return real_.sync_file(f);
  }
  fs::FsResult<void> close(fs::File& f) override { return real_.close(f); }
  fs::FsResult<void> sync_folder(const std::filesystem::path& p) override { return real_.sync_folder(p); }
  fs::FsResult<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override { return real_.rename(a, b); }
  fs::FsResult<void> remove(const std::filesystem::path& p) override { return real_.remove(p); }
  fs::FsResult<void> create_folders(const std::filesystem::path& p, mode_t m) override { return real_.create_folders(p, m); }
  fs::FsResult<void> hard_link(const std::filesystem::path& a, const std::filesystem::path& b) override { return real_.hard_link(a, b); }
  fs::FsResult<std::string> read_file(const std::filesystem::path& p) override { return real_.read_file(p); }
  fs::FsResult<std::vector<std::string>> list_folder(const std::filesystem::path& p) override { return real_.list_folder(p); }
  fs::FsResult<fs::Metadata> metadata(const std::filesystem::path& p) override { return real_.metadata(p); }
  fs::FsResult<bool> exists(const std::filesystem::path& p) override { return real_.exists(p); }
  fs::FsResult<std::uint64_t> free_space(const std::filesystem::path& p) override { return real_.free_space(p); }
  fs::FsResult<fs::Metadata> link_metadata(const std::filesystem::path& p) override { return real_.link_metadata(p); }
  fs::FsResult<fs::File> open_folder(const std::filesystem::path& p) override { return real_.open_folder(p); }
  fs::FsResult<fs::File> open_at(fs::File& d, std::string_view n, const fs::OpenOptions& o) override { return real_.open_at(d, n, o); }
  fs::FsResult<void> rename_at(fs::File& d, std::string_view a, std::string_view b) override { return real_.rename_at(d, a, b); }
  fs::FsResult<void> remove_at(fs::File& d, std::string_view n) override { return real_.remove_at(d, n); }
  fs::FsResult<fs::Metadata> metadata_at(fs::File& d, std::string_view n) override { return real_.metadata_at(d, n); }
  fs::FsResult<fs::Metadata> file_metadata(fs::File& f) override { return real_.file_metadata(f); }
  fs::FsResult<std::size_t> read_at(fs::File& f, std::uint64_t o, std::span<char> b) override { return real_.read_at(f, o, b); }
  fs::FsResult<void> set_folder_mode(const std::filesystem::path& p, mode_t m) override { return real_.set_folder_mode(p, m); }

  bool corrupted = false;

 private:
  fs::FsOps& real_ = fs::real_fs();
};

TEST(RestoreCommands, ACandidateThatFailsItsIntegrityCheckIsRefusedWithNothingInstalled) {
  TempDir data_home;
  RestoreWorld world;
  // Filler rows of a table the preview does not count, so the corrupted last page is one of theirs.
  world.dbs().exec(false, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                          "INSERT INTO settings (key, value) SELECT 'filler-' || i, hex(randomblob(600)) FROM n;");
  const auto copy = world.computer_key_copy("copy.db");
  CorruptingCandidateFs corrupting;
  const IoPorts io{corrupting, clock::system_clock(), [base = data_home.path().string()](std::string_view name) {
                     return name == "XDG_DATA_HOME" ? std::optional<std::string>(base) : std::nullopt;
                   }};
  CommandHarness harness(restore::restore_commands(io), world.dbs().state());
  const auto previewed = harness.call("restore_database", {{"path", copy.string()}});
  ASSERT_TRUE(previewed.ok) << previewed.value.dump();

  auto confirmed = harness.call("confirm_restore", {{"token", previewed.value["token"]}});
  (void)restore::discard_pending_restore();
  ASSERT_TRUE(corrupting.corrupted);
  ASSERT_FALSE(confirmed.ok);
  EXPECT_THAT(confirmed.value.get<std::string>(), HasSubstr("restore candidate"));
  {
    auto held = db::select_connection(*world.dbs().state(), false);
    ASSERT_TRUE(held);
    EXPECT_EQ(db::query_int64((*held)->handle(), "SELECT COUNT(*) FROM students").value_or(-1), 2);
  }
  auto reopened = db::open_keyed_connection(world.live_db(), db::OpenMode::ReadOnly, db::KeySource::installed());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(db::query_int64(reopened->handle(), "SELECT COUNT(*) FROM settings WHERE key LIKE 'filler-%'").value_or(-1),
            200);
  EXPECT_FALSE(std::filesystem::exists(restore::restore_candidate_path(world.live_db())));
  EXPECT_FALSE(std::filesystem::exists(data_home.path() / "com.palisor.app" / "snapshots") &&
               !std::filesystem::is_empty(data_home.path() / "com.palisor.app" / "snapshots"));
  for (const auto& event : harness.shell().events()) EXPECT_NE(event.name, "db-restored");
}

}  // namespace
}  // namespace palisor::testing
