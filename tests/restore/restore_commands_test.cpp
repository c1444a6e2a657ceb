// The main window's installing restores through the dispatcher: a passphrase backup and a
// managed snapshot replace live data (restored rows, "db-restored", a pre-restore snapshot, the
// same data after a restart), and a fault at each step of the installation leaves the old or the
// new database whole, with the main database usable or marked unavailable as the step requires.
#include "core/app_identity.hpp"
#include "db/custody.hpp"
#include "db/state.hpp"
#include "db/statements.hpp"
#include "restore/commands.hpp"
#include "restore/pending_restore.hpp"
#include "restore/restore_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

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
  const auto events = t.harness_.shell().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "db-restored");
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

TEST(RestoreCommands, ACandidateThatFailsItsIntegrityCheckIsRefusedWithNothingInstalled) {
  RestoreCommandsTest t;
  // A copy whose last pages hold filler rows of a table the preview does not read; one byte of the
  // last page is then flipped, so the copy previews but its pages do not all read back.
  t.world_.dbs().exec(false, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                             "INSERT INTO settings (key, value) SELECT 'filler-' || i, hex(randomblob(600)) FROM n;");
  const auto copy = t.world_.computer_key_copy("damaged-page.db");
  t.world_.dbs().exec(false, "DELETE FROM settings WHERE key LIKE 'filler-%';");
  {
    const auto size = std::filesystem::file_size(copy);
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(size - 2000));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(size - 2000));
    file.put(static_cast<char>(byte ^ 0x5a));
  }
  const std::string token = t.preview_token(copy);
  ASSERT_FALSE(token.empty());
  auto confirmed = t.harness_.call("confirm_restore", {{"token", token}});
  ASSERT_FALSE(confirmed.ok);
  EXPECT_THAT(confirmed.value.get<std::string>(), ::testing::AnyOf(HasSubstr("integrity"), HasSubstr("malformed")));
  EXPECT_EQ(t.live_students(), 2);
  EXPECT_EQ(t.students_after_restart(), 2);
  EXPECT_EQ(t.pre_restore_snapshots(), 0u);
  EXPECT_FALSE(std::filesystem::exists(restore::restore_candidate_path(t.world_.live_db())));
  for (const auto& event : t.harness_.shell().events()) EXPECT_NE(event.name, "db-restored");
}

}  // namespace
}  // namespace palisor::testing
