// Retiring dead OAuth credentials from snapshot files with the installed key, and moving a
// snapshot folder aside for the recovery copy.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "capture_sink.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/retire_credentials.hpp"
#include "db/set_aside.hpp"
#include "migration_fixture.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

// Byte i is seed + 3 * i modulo 256, so seed 7 starts 7, 10, 13. Keys of two different seeds
// differ in every byte, which makes the result for 99 a wrong key for files made with 7.
db::DatabaseKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, db::DatabaseKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
  return db::DatabaseKey(bytes);
}

// A snapshot-like file keyed with `key`, at schema 27 with the given settings rows.
void make_snapshot(const std::filesystem::path& path, const db::DatabaseKey& key, const std::string& rows_sql,
                   bool wal = false) {
  // The key is passed in directly instead of being taken from the installed one, so a test can
  // also create a file that the installed key does not open.
  auto connection = db::open_keyed_connection(path, db::OpenMode::CreateNew, db::KeySource::raw(key));
  ASSERT_TRUE(connection.has_value()) << db::open_error_message(connection.error());
  if (wal) exec(connection->handle(), "PRAGMA journal_mode = WAL;");
  // Schema 27 is the last one before the credential step, so rows with retired keys can still be
  // present as they would be in an old snapshot.
  migrate_to(connection->handle(), 27);
  exec(connection->handle(), rows_sql);
}

std::vector<std::string> setting_keys(const std::filesystem::path& path) {
  // Opens with the installed key, so it works only while a key is cached, as RetireSnapshots
  // arranges.
  auto connection = db::open_keyed_connection(path, db::OpenMode::ReadOnly, db::KeySource::installed());
  EXPECT_TRUE(connection.has_value());
  // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded above
  // and an empty list goes back.
  if (!connection) return {};
  return rows(connection->handle(), "SELECT key FROM settings ORDER BY key");
}

// The failure text of an outcome ("<succeeded>" when it did not fail).
template <class T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  return outcome ? std::string("<succeeded>") : outcome.error();
}

// Two retired keys and one ordinary setting: a successful pass deletes 2 rows and leaves 'theme'.
constexpr const char* kDirtyRows =
    "INSERT INTO settings (key, value) VALUES ('email_oauth_provider', '\"p\"'), ('calendar_refresh_home', '\"t\"'), "
    "('theme', '\"dark\"')";

// Installs key_ before each test and clears it afterwards, since the cached key is shared state
// that would otherwise carry over into later tests. Files made with key_ are therefore the ones
// the pass can open.
class RetireSnapshots : public ::testing::Test {
 protected:
  void SetUp() override { db::cache_database_key(key_); }
  void TearDown() override { db::clear_cached_database_key(true); }
  db::DatabaseKey key_ = test_key(7);
  TempDir dir_;
};

// One folder holds every case at once, so the test also shows that one file's outcome does not
// stop the others. Just `dirty` is to be changed; each other file is there to be left alone for a
// different reason.
TEST_F(RetireSnapshots, ScrubsOnlySnapshotsThatHoldRetiredKeys) {
  const auto dirty = dir_ / "daily-20250301T093000Z.db";
  const auto clean = dir_ / "manual-20250301T093000Z.db";
  const auto foreign = dir_ / "premigration-v41-20250301T093000Z.db";
  const auto no_settings = dir_ / "prerestore-20250301T093000Z.db";
  // These two hold retired keys and open with the installed key, so their names alone keep them
  // out of the pass: one is the live database, the other has an incomplete timestamp.
  const auto live = dir_ / "palisor.db";
  const auto not_a_snapshot_name = dir_ / "daily-2025.db";
  make_snapshot(dirty, key_, kDirtyRows, /*wal=*/true);
  make_snapshot(clean, key_, "INSERT INTO settings (key, value) VALUES ('theme', '\"dark\"')");
  make_snapshot(foreign, test_key(99), kDirtyRows);
  make_snapshot(live, key_, kDirtyRows);
  make_snapshot(not_a_snapshot_name, key_, kDirtyRows);
  {
    // A snapshot that opens but has no settings table has nothing to retire, and it must cause
    // neither a message nor a count.
    auto connection = db::open_keyed_connection(no_settings, db::OpenMode::CreateNew, db::KeySource::raw(key_));
    ASSERT_TRUE(connection.has_value());
    exec(connection->handle(), "CREATE TABLE other (x)");
  }
  // Backdated by a day, so that a rewrite of the file would show up as a changed modification
  // time.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(clean, old_time);

  ::testing::internal::CaptureStderr();
  db::retire_snapshot_credentials(dir_.path());
  const std::string printed = ::testing::internal::GetCapturedStderr();

  // The unreadable file is reported and the pass goes on to its summary. The count is 1 because it
  // covers files that lost rows, not files that were looked at.
  EXPECT_EQ(printed,
            "[snapshots] could not retire the dead OAuth credentials from " + foreign.string() +
                ": cannot open it: Failed to unlock database: file is not a database. Leaving that snapshot as "
                "it is and continuing.\n"
                "[snapshots] retired dead OAuth credentials from 1 existing snapshot(s) in " +
                dir_.path().string() + "\n");
  EXPECT_EQ(setting_keys(dirty), (std::vector<std::string>{"theme"}));
  {
    auto connection = db::open_keyed_connection(dirty, db::OpenMode::ReadOnly, db::KeySource::installed());
    ASSERT_TRUE(connection.has_value());
    // The snapshot was created in WAL mode, and that mode is stored in the file, so "delete" shows
    // that the pass converted it.
    EXPECT_EQ(value(connection->handle(), "PRAGMA journal_mode"), "delete");
  }
  // A log left beside the file could still hold pages with the deleted values.
  EXPECT_FALSE(std::filesystem::exists(dirty.string() + "-wal"));
  EXPECT_EQ(std::filesystem::last_write_time(clean), old_time);
  EXPECT_EQ(setting_keys(live).size(), 3u);
  EXPECT_EQ(setting_keys(not_a_snapshot_name).size(), 3u);

  // A second pass finds nothing left to do and says nothing.
  ::testing::internal::CaptureStderr();
  // The file with the other key would be reported again on each pass, so it has to go before
  // silence can be expected.
  std::filesystem::remove(foreign);
  db::retire_snapshot_credentials(dir_.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RetireSnapshots, AMissingFolderIsSkippedSilently) {
  ::testing::internal::CaptureStderr();
  db::retire_snapshot_credentials(dir_ / "no-such-folder");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RetireSnapshots, AnEntryThatCannotBeReadIsSkippedAndThePassGoesOn) {
  const auto unreadable = dir_ / "daily-20250301T093000Z.db";
  const auto readable = dir_ / "daily-20250302T093000Z.db";
  make_snapshot(unreadable, key_, kDirtyRows);
  make_snapshot(readable, key_, kDirtyRows);
  fs::FaultyFs faulty;
  // The fault is tied to one path, so the metadata of the second snapshot is still read normally.
  faulty.inject({fs::FsOp::LinkMetadata, unreadable.string(), EIO});

  ::testing::internal::CaptureStderr();
  db::retire_snapshot_credentials(dir_.path(), faulty);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[snapshots] retired dead OAuth credentials from 1 existing snapshot(s) in " + dir_.path().string() + "\n");
  // Shows that the injected error was really met; otherwise the file might have been left alone
  // for some other reason.
  EXPECT_EQ(faulty.injected_failures(), 1);
  EXPECT_EQ(setting_keys(readable), (std::vector<std::string>{"theme"}));
  EXPECT_EQ(setting_keys(unreadable).size(), 3u);

  // A folder that cannot be listed ends the pass silently.
  faulty.inject({fs::FsOp::ListFolder, "*", EIO});
  ::testing::internal::CaptureStderr();
  db::retire_snapshot_credentials(dir_.path(), faulty);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(setting_keys(unreadable).size(), 3u);
}

TEST(RetireOauthCredentials, DeletesTheRetiredRowsAndReportsEachFailingStep) {
  Db db = open_plain(":memory:");
  EXPECT_EQ(db::has_settings_table(db.get()), false);
  migrate_to(db.get(), 27);
  EXPECT_EQ(db::has_settings_table(db.get()), true);
  // An in-memory database cannot leave its "memory" journal mode, which makes it a simple way to
  // fail the first step. The refusal comes before the delete is tried.
  EXPECT_EQ(error_of(db::retire_oauth_credentials(db.get())),
            "cannot take the file out of WAL mode (journal_mode is still memory)");

  TempDir dir;
  Db file = open_plain((dir / "copy.db").string());
  exec(file.get(), "PRAGMA journal_mode = WAL;");
  migrate_to(file.get(), 27);
  exec(file.get(), kDirtyRows);
  // The answer is the number of deleted rows: email_oauth_provider and calendar_refresh_home, but
  // not theme.
  EXPECT_EQ(db::retire_oauth_credentials(file.get()), 2);
  EXPECT_EQ(value(file.get(), "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(value(file.get(), "PRAGMA secure_delete"), "1");
  EXPECT_EQ(rows(file.get(), "SELECT key FROM settings"), (std::vector<std::string>{"theme"}));

  // The journal mode is already "delete" by now, so that step passes and the missing table makes
  // the delete itself fail. The message prefix tells the two failures apart.
  exec(file.get(), "DROP TABLE settings");
  EXPECT_EQ(error_of(db::retire_oauth_credentials(file.get())),
            "cannot retire the OAuth credentials: no such table: settings");
}

TEST(SetAside, MovesTheFolderAndLeavesAnEmptyOneInItsPlace) {
  TempDir dir;
  const auto source = dir / "data" / "snapshots";
  const auto holding = dir / "holding";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(holding);
  std::ofstream(source / "daily-20250301T093000Z.db") << "old";

  const auto moved = db::recovery_copy::set_aside_file(source, holding);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // The destination is the last part of the source path placed inside the holding folder, and the
  // caller gets that new path back.
  EXPECT_EQ(*moved, holding / "snapshots");
  EXPECT_TRUE(std::filesystem::exists(holding / "snapshots" / "daily-20250301T093000Z.db"));
  EXPECT_TRUE(std::filesystem::is_directory(source));
  EXPECT_TRUE(std::filesystem::is_empty(source));

  // The destination is taken now: nothing moves.
  std::ofstream(source / "new.db") << "new";
  // The first move already put a "snapshots" folder into holding. Refusing keeps the earlier copy
  // from being merged or replaced, and the new file stays where it was.
  const auto refused = db::recovery_copy::set_aside_file(source, holding);
  EXPECT_EQ(error_of(refused), (holding / "snapshots").string() + " already exists");
  EXPECT_TRUE(std::filesystem::exists(source / "new.db"));

  const auto missing = db::recovery_copy::set_aside_file(dir / "absent", dir / "other");
  EXPECT_EQ(error_of(missing), "Cannot move " + (dir / "absent").string() + " aside: No such file or directory");
}

// The move and the recreation are separate steps with different weight: a failed move is an error,
// while a failed recreation is just a warning because the old data is already in its new place.
TEST(SetAside, AFolderThatCannotBeRecreatedIsLoggedAndTheMoveStands) {
  TempDir dir;
  const auto source = dir / "snapshots";
  std::filesystem::create_directories(source);
  fs::FaultyFs faulty;
  faulty.inject({fs::FsOp::CreateFolders, "*", EIO});
  ScopedCapture capture;

  // The holding folder does not exist, so the move itself fails and recreation is not reached.
  // That is why the log below holds one warning and not two.
  const auto moved = db::recovery_copy::set_aside_file(source, dir / "holding-is-missing", faulty);
  EXPECT_EQ(error_of(moved), "Cannot move " + source.string() + " aside: No such file or directory");

  std::filesystem::create_directories(dir / "holding");
  const auto done = db::recovery_copy::set_aside_file(source, dir / "holding", faulty);
  ASSERT_TRUE(done.has_value()) << done.error();
  // The folder has been moved and no new one could be made, yet the outcome is still a success.
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::db::recovery_copy"),
            (std::vector<std::string>{"could not recreate " + source.string() + ": Input/output error"}));
}

TEST(SetAside, OnlyTheFolderItselfIsRecreatedOwnerOnly) {
  TempDir dir;
  const auto source = dir / "data" / "snapshots";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(dir / "holding");
  // A second holding folder is needed because the first will already contain "snapshots" when the
  // second move runs.
  std::filesystem::create_directories(dir / "holding-2");
  ScopedCapture capture;

  ASSERT_TRUE(db::recovery_copy::set_aside_file(source, dir / "holding").has_value());
  // owner_all is read, write and search for the owner and nothing for group or others. The
  // comparison is exact, so one extra bit fails it.
  EXPECT_EQ(std::filesystem::status(source).permissions(), std::filesystem::perms::owner_all);

  // The parent level has gone by the time the folder is made again: it is not brought back.
  fs::FaultyFs faulty;
  // The parent really exists on disk; the fault makes it look gone to the code under test.
  // Creating the folder with all its parents would therefore succeed and be noticed below.
  faulty.inject({fs::FsOp::Metadata, (dir / "data").string(), ENOENT});
  const auto moved = db::recovery_copy::set_aside_file(source, dir / "holding-2", faulty);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "holding-2" / "snapshots"));
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::db::recovery_copy"),
            (std::vector<std::string>{"could not recreate " + source.string() + ": No such file or directory"}));
}

}  // namespace
}  // namespace palisor::testing
