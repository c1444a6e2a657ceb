// Opening the databases at start-up against real SQLCipher files: the first start makes and
// stores the key and both databases; stored keys are checked; an existing database without a key,
// a plain file and a file under another key are refused untouched; an older schema is protected
// by a validated snapshot (or recorded as unprotected) around its migration; leftovers of
// restores are removed; the demonstration database is recreated when it is foreign.
#include "startup/open_database.hpp"

#include "capture_sink.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/keychain.hpp"
#include "db/migrations.hpp"
#include "snapshots/state_file.hpp"
#include "startup_world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace palisor::startup {

// Opening the databases is the database layer's work put in order; its names read unqualified here.
using namespace db;

namespace {

namespace stdfs = std::filesystem;
using testing::MemoryCredentialStore;

// Needs the tables that the migrations make, so it runs after them. Two students with one session
// each give later checks a known count.
constexpr const char* kRows =
    "INSERT INTO students (id, name) VALUES ('s1', 'Ada'), ('s2', 'Ben');"
    "INSERT INTO sessions (id, student_id, student_name, date, method) VALUES"
    " ('x1', 's1', 'Ada', '2025-01-02', 'ABC'), ('x2', 's2', 'Ben', '2025-01-03', 'ABC');";

// Holds the connection's lock only for the length of the call. A version that cannot be read
// becomes -1, which equals no real version, so the caller's comparison fails instead of the
// helper.
std::int64_t schema_of(Poisonable<Connection>& connection) {
  auto held = connection.lock();
  return read_schema_version((*held)->handle()).value_or(-1);
}

// A missing folder and an empty one both give an empty list, so callers can't tell them apart. The
// names are sorted because a directory iterator promises no order; subfolders are listed but not
// entered.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  if (!stdfs::exists(folder)) return names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The world supplies the data folder, key store, file layer, clock and environment, and every open
// goes through them. A test therefore prepares files, keys or faults in the world first, calls
// open, and then looks at the result and the disk.
class OpenDatabaseTest : public ::testing::Test {
 protected:
  // Tests put files and databases here before the first open, so the folder has to exist by then.
  OpenDatabaseTest() { stdfs::create_directories(dir()); }

  stdfs::path dir() const { return world.data_dir(); }
  stdfs::path main_path() const { return dir() / "palisor.db"; }
  stdfs::path demo_path() const { return dir() / "palisor_demo.db"; }
  // Shares the world's file layer, so a fault injected there also reaches the snapshot work done
  // during an open.
  snapshots::SnapshotIo io() { return snapshots::SnapshotIo{world.files(), world.clock(), world.env()}; }

  // The handle is moved along: an open that succeeds keeps it in the state, one that fails hands
  // it back inside the failure.
  std::expected<std::shared_ptr<DbState>, OpenDatabaseFailure> open(InstanceLockHandle lock = {}) {
    return open_database(dir(), std::move(lock), world.store(), io());
  }
  // The instance lock of a start that holds it, which alone clears earlier runs' leftovers.
  static InstanceLockHandle held_lock() { return std::make_shared<int>(1); }
  // The failure of an open that must fail.
  OpenDatabaseFailure failed_open(InstanceLockHandle lock = {}) {
    auto opened = open(std::move(lock));
    // Recorded without ending the function, since gtest's fatal checks work only in functions that
    // return void. The caller then gets a filler failure and its own checks still run.
    if (opened) ADD_FAILURE() << "the open succeeded";
    return opened ? OpenDatabaseFailure{StartupFailure::data_dir("none"), {}} : std::move(opened.error());
  }

  // Stores a new key as this computer's key and installs it, as an earlier start would have.
  DatabaseKey store_new_key() {
    // The key goes to two places: the store, where an open looks for it, and the installed key,
    // which a test can read back. Storing again replaces the earlier key, so a database made under
    // that one no longer opens.
    const DatabaseKey key = generate_database_key();
    EXPECT_TRUE(keychain_set(world.store(), kDatabaseKeyAccount, key_to_hex(key).view()));
    cache_database_key(key);
    return key;
  }
  // A main database keyed with `key` and migrated to `version`, holding two students and sessions.
  void make_main(const DatabaseKey& key, std::int64_t version, const char* extra_sql = "") {
    // The version is used as a count of steps from the start of the list: 56 runs steps 1 to 56
    // and leaves step 57 for the open under test. It must not exceed the length of the list. The
    // connection closes on return, so the file is at rest before a test opens it. A failed ASSERT
    // here ends only this helper, not the test that called it.
    auto db = open_keyed_connection(main_path(), OpenMode::Live, KeySource::raw(key));
    ASSERT_TRUE(db);
    ASSERT_TRUE(migrations::run_migrations(db->handle(), std::span(migrations::MIGRATIONS).first(version)));
    ASSERT_TRUE(db->execute_batch(kRows));
    // Runs last, so a test can alter a schema that is already migrated, for instance by adding a
    // version row or a column.
    ASSERT_TRUE(db->execute_batch(extra_sql));
  }

  testing::StartupWorld world;
};

TEST_F(OpenDatabaseTest, AFirstStartMakesTheKeyAndBothDatabasesAndASecondFindsThem) {
  auto lock = std::make_shared<int>(1);
  auto opened = open(lock);
  ASSERT_TRUE(opened) << startup::startup_failure_message(opened.error().failure);
  // One reference is the test's and one the state's; a copy forgotten anywhere on the way would
  // make it three.
  EXPECT_EQ(lock.use_count(), 2);  // the state keeps the instance lock
  const auto key = world.stored_key();
  ASSERT_TRUE(key);
  // 64 lower-case hex digits, that is 32 bytes.
  EXPECT_THAT(*key, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(schema_of((*opened)->main_connection()), migrations::kLatestSchemaVersion);
  EXPECT_EQ(schema_of((*opened)->demo_connection()), migrations::kLatestSchemaVersion);
  EXPECT_TRUE(stdfs::exists(demo_path()));
  // A database that was only just made has nothing to protect, so its migrations take no snapshot
  // and record no unprotected update.
  EXPECT_TRUE(names_in(dir() / "snapshots").empty());
  const snapshots::SnapshotState state = snapshots::load_snapshot_state(dir());
  EXPECT_FALSE(state.unprotected_migration_version);
  EXPECT_FALSE(state.migration_failure);
  {
    // The inner scope lets go of the connection before the state is dropped below.
    auto main = (*opened)->main_connection().lock();
    ASSERT_TRUE((*main)->execute_batch("INSERT INTO settings (key, value) VALUES ('theme', '\"dark\"')"));
  }
  // Resets the shared pointer inside the result, not the result. It was the last reference, so the
  // databases close and the instance lock goes with them.
  opened->reset();
  EXPECT_EQ(lock.use_count(), 1);

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(world.stored_key(), key);
  // Still the one write of the first start: the second only read the key.
  EXPECT_EQ(world.store().calls(MemoryCredentialStore::Operation::Set), 1u);
  auto main = (*again)->main_connection().lock();
  auto row = (*main)->prepare("SELECT value FROM settings WHERE key = 'theme'");
  ASSERT_TRUE(row);
  // Compares the whole result with true, so both an error and a missing row fail here.
  ASSERT_EQ(row->step(), true);
  EXPECT_EQ(row->text(0), "\"dark\"");
}

TEST_F(OpenDatabaseTest, StoredKeysAreTrimmedAndCheckedAndStoreFailuresRefuseTheStart) {
  // The first half has lower-case letters and the second upper-case ones, so the accepted case
  // also shows that a stored key may use either.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string stored;
    std::string refusal;  // empty: accepted
  };
  // The refused keys have 63, 65 and 64 characters. The last has the right length and fails only
  // on its two z's, which keeps the length check apart from the digit check.
  const std::vector<Case> cases = {
      {" " + hex + "\n", ""},
      {hex.substr(1), "stored database key is malformed: database key must be 64 hex characters"},
      {hex + "0", "stored database key is malformed: database key must be 64 hex characters"},
      {"zz" + hex.substr(2), "stored database key is malformed: database key is not hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each round needs an empty folder: the accepted key comes first and leaves databases behind,
    // which would break the later check that no main database was made.
    stdfs::remove_all(dir());
    stdfs::create_directories(dir());
    ASSERT_TRUE(keychain_set(world.store(), kDatabaseKeyAccount, c.stored));
    auto opened = open();
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().failure.kind, StartupFailure::Kind::KeyStore);
    EXPECT_EQ(opened.error().failure.detail, c.refusal);
    // The key is checked before any database is created, so a refused start leaves no file under a
    // bad key.
    EXPECT_FALSE(stdfs::exists(main_path()));
  }

  // A store that cannot be read is reported in its own words, and is not taken for a store without
  // a key.
  world.store().fail_next(MemoryCredentialStore::Operation::Get, "no bus");
  OpenDatabaseFailure unreadable = failed_open();
  EXPECT_EQ(unreadable.failure.kind, StartupFailure::Kind::KeyStore);
  EXPECT_EQ(unreadable.failure.detail, "no bus");

  // With neither a key nor a database the open is a first start, which has to make and store a
  // key. If the database were still there, the answer would be Locked instead.
  ASSERT_TRUE(keychain_delete(world.store(), kDatabaseKeyAccount));
  stdfs::remove_all(dir());
  world.store().fail_next(MemoryCredentialStore::Operation::Set, "collection is locked");
  OpenDatabaseFailure unsaved = failed_open();
  EXPECT_EQ(unsaved.failure.kind, StartupFailure::Kind::KeyStore);
  EXPECT_EQ(unsaved.failure.detail, "could not store the database key: collection is locked");
  // A database made under a key that was never stored could not be opened by the next start, so
  // storing must come first.
  EXPECT_FALSE(stdfs::exists(main_path()));
}

TEST_F(OpenDatabaseTest, DatabasesThatCannotBeOpenedSafelyAreRefusedUntouched) {
  auto lock = std::make_shared<int>(1);

  // An existing database whose key is gone: locked, and no key is made.
  make_main(generate_database_key(), migrations::kLatestSchemaVersion);
  // Taken once the helper has closed its connection, so whatever differs later was done by the
  // open.
  auto before = testing::files_below(dir());
  OpenDatabaseFailure locked = failed_open(lock);
  EXPECT_EQ(locked.failure.kind, StartupFailure::Kind::Locked);
  EXPECT_EQ(locked.instance_lock, lock);  // handed back
  // A new key could not open the old data, and storing one would hide that the right key is
  // missing.
  EXPECT_EQ(world.store().calls(MemoryCredentialStore::Operation::Set), 0u);
  EXPECT_EQ(testing::files_below(dir()), before);

  // The same database while this computer holds another key: the file does not open.
  store_new_key();
  OpenDatabaseFailure foreign = failed_open();
  EXPECT_EQ(foreign.failure.kind, StartupFailure::Kind::OpenLive);
  ASSERT_TRUE(foreign.failure.open_error);
  // With a wrong key SQLCipher cannot make sense of the first page and reports that the file is
  // not a database.
  EXPECT_EQ(foreign.failure.open_error->sqlite_primary_code(), SQLITE_NOTADB);
  EXPECT_EQ(foreign.failure.database_path, main_path());
  EXPECT_TRUE(startup::restore_may_help_for(foreign.failure));
  // The earlier listing still holds, because the new key went into the store and not into the data
  // folder.
  EXPECT_EQ(testing::files_below(dir()), before);

  // A plain SQLite file: unencrypted, before the key is even looked at.
  stdfs::remove(main_path());
  // Opened without a key, this gives an ordinary SQLite file. The table is needed because SQLite
  // writes nothing to disk until there is something to store.
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(main_path().c_str(), &plain), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(plain);
  before = testing::files_below(dir());
  // Counted just before the open, since the opens above have already read the store.
  const std::size_t gets = world.store().calls(MemoryCredentialStore::Operation::Get);
  EXPECT_EQ(failed_open().failure.kind, StartupFailure::Kind::Unencrypted);
  EXPECT_EQ(world.store().calls(MemoryCredentialStore::Operation::Get), gets);
  EXPECT_EQ(testing::files_below(dir()), before);
}

TEST_F(OpenDatabaseTest, ANewerSchemaIsRefusedAndNoDataFileChanges) {
  // The extra row puts the file one version ahead of this program, whose latest is 57. The numbers
  // here are literals, so adding a migration means changing them, as it does for the 56 in the
  // tests below.
  make_main(store_new_key(), migrations::kLatestSchemaVersion, "INSERT INTO schema_version (version) VALUES (58);");
  const auto before = testing::files_below(dir());
  OpenDatabaseFailure newer = failed_open();
  EXPECT_EQ(newer.failure.kind, StartupFailure::Kind::NewerData);
  EXPECT_EQ(newer.failure.detail, "schema v58");
  EXPECT_EQ(newer.failure.second_detail, "schema v57");
  // Restoring is not offered here, unlike for a file that does not open with the key.
  EXPECT_FALSE(startup::restore_may_help_for(newer.failure));
  EXPECT_EQ(testing::files_below(dir()), before);
}

TEST_F(OpenDatabaseTest, AnOlderSchemaIsProtectedAroundItsMigration) {
  struct Case {
    bool snapshot_fails;
    bool migration_fails;
  };
  // Every pairing is run, because the two failures are independent: a failed snapshot does not
  // stop the migration, but it changes what the user may be told when the migration fails too.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "snapshot fails " << c.snapshot_fails << ", migration fails "
                                      << c.migration_fails);
    stdfs::remove_all(dir());
    stdfs::create_directories(dir());
    // Removes the previous round's fault, which would otherwise fail this round's snapshot as
    // well.
    world.files().clear();
    // A column that step 57 adds, made beforehand, makes that step fail.
    make_main(store_new_key(), 56,
              c.migration_fails ? "ALTER TABLE indirect_abc_sessions ADD COLUMN form_snapshot TEXT;" : "");
    // Injected only once the old database exists. No free space can be read for any path, and the
    // snapshot is given up without leaving a file.
    if (c.snapshot_fails) world.files().inject({fs::FsOp::FreeSpace, "*", EIO});

    auto opened = open();
    const std::vector<std::string> snapshots = names_in(dir() / "snapshots");
    const snapshots::SnapshotState state = snapshots::load_snapshot_state(dir());
    if (c.snapshot_fails) {
      EXPECT_TRUE(snapshots.empty());
      // Records the version being migrated to, 57, whereas a snapshot's name carries the version
      // it was taken from, 56.
      EXPECT_EQ(state.unprotected_migration_version, migrations::kLatestSchemaVersion);
    } else {
      ASSERT_EQ(snapshots.size(), 1u);
      EXPECT_THAT(snapshots[0], ::testing::StartsWith("premigration-v56-"));
      EXPECT_FALSE(state.unprotected_migration_version);
    }
    if (!c.migration_fails) {
      ASSERT_TRUE(opened);
      EXPECT_EQ(schema_of((*opened)->main_connection()), migrations::kLatestSchemaVersion);
      EXPECT_FALSE(state.migration_failure);
      EXPECT_FALSE(state.migration_alert);  // nothing was lost
      continue;
    }
    ASSERT_FALSE(opened);
    const StartupFailure& failure = opened.error().failure;
    EXPECT_EQ(failure.kind, StartupFailure::Kind::Migration);
    // SQLite's own error is kept in the state file; the message for the user, checked below,
    // leaves it out.
    EXPECT_THAT(state.migration_failure.value_or(""),
                ::testing::StartsWith("Failed to run database migrations: duplicate column name"));
    if (c.snapshot_fails) {
      // No snapshot was made, so this text must not promise a backup as the other one does. It is
      // pinned by its opening words and its length, so rewording it means updating the number.
      EXPECT_EQ(failure.detail.size(), 224u);
      EXPECT_THAT(failure.detail, ::testing::StartsWith("The update could not be completed"));
    } else {
      // Names the folder and not the snapshot file in it.
      EXPECT_EQ(failure.detail, "Your data is safe. A backup from before the update was saved to:\n" +
                                    (dir() / "snapshots").string() +
                                    "\n\nPlease contact support before using the app again.");
    }
  }
}

TEST_F(OpenDatabaseTest, ALooseSnapshotFolderIsTightenedBeforeThePreMigrationSnapshotGoesInIt) {
  for (const bool tightening_fails : {false, true}) {
    SCOPED_TRACE(tightening_fails ? "tightening fails" : "tightening works");
    stdfs::remove_all(dir());
    stdfs::create_directories(dir() / "snapshots");
    // Mode 0755: group and others may list and enter the folder. The open has to bring it down to
    // the owner alone, 0700.
    stdfs::permissions(dir() / "snapshots", stdfs::perms::owner_all | stdfs::perms::group_read |
                                                 stdfs::perms::group_exec | stdfs::perms::others_read |
                                                 stdfs::perms::others_exec);
    world.files().clear();
    make_main(store_new_key(), 56);
    // Only the change of mode fails, so the snapshot itself can still be written somewhere else.
    if (tightening_fails) world.files().inject({fs::FsOp::SetFolderMode, "*/snapshots", EIO});

    ::testing::internal::CaptureStderr();
    auto opened = open();
    // Collected before the first ASSERT: gtest allows one capture of stderr at a time, and leaving
    // the round early would keep this one open.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened);
    const auto in_folder = names_in(dir() / "snapshots");
    if (!tightening_fails) {
      EXPECT_EQ(stdfs::status(dir() / "snapshots").permissions(), stdfs::perms::owner_all);
      ASSERT_EQ(in_folder.size(), 1u);
      EXPECT_THAT(in_folder[0], ::testing::StartsWith("premigration-v56-"));
      continue;
    }
    // A folder that stays readable by others never receives the copy: it goes to the data folder.
    EXPECT_TRUE(in_folder.empty());
    EXPECT_THAT(printed, ::testing::HasSubstr("[snapshots] failed to create snapshots directory, falling back to app "
                                              "data root: Input/output error"));
    // The migration is still protected: the copy exists, just not in the folder that others can
    // read.
    EXPECT_THAT(names_in(dir()), ::testing::Contains(::testing::StartsWith("premigration-v56-")));
  }
}

TEST_F(OpenDatabaseTest, LeftoversOfInterruptedRestoresAreRemoved) {
  // The pattern is the prefix and 16 lower-case hex digits, alone or with a journal suffix. The
  // third name has no main file beside it, so a journal is removed on its own account.
  const std::vector<std::string> removed = {".palisor-restore-source-0123456789abcdef",
                                            ".palisor-restore-source-0123456789abcdef-wal",
                                            ".palisor-restore-source-fedcba9876543210-journal"};
  // Near misses, each wrong in one way: capital digits, 15 digits instead of 16, and a suffix that
  // is not a journal's. The last is simply unrelated.
  const std::vector<std::string> kept = {".palisor-restore-source-0123456789ABCDEF",
                                         ".palisor-restore-source-0123456789abcde",
                                         ".palisor-restore-source-0123456789abcdef-tmp", "notes.txt"};
  for (const auto& name : removed) testing::put_file(dir() / name, "x");
  for (const auto& name : kept) testing::put_file(dir() / name, "x");
  // The lock has to be passed in; an open without it would leave the first list in place too.
  ASSERT_TRUE(open(held_lock()));
  for (const auto& name : removed) EXPECT_FALSE(stdfs::exists(dir() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir() / name)) << name;
}

TEST_F(OpenDatabaseTest, AnInterruptedRestoreCandidateAndItsJournalFilesAreRemoved) {
  const std::vector<std::string> removed = {"palisor.db.restoring", "palisor.db.restoring-wal",
                                            "palisor.db.restoring-shm", "palisor.db.restoring-journal"};
  for (const auto& name : removed) testing::put_file(dir() / name, "x");
  // Begins like the candidate, but -old is not a journal suffix, so matching by prefix alone would
  // wrongly take it.
  testing::put_file(dir() / "palisor.db.restoring-old", "kept");
  ASSERT_TRUE(open(held_lock()));
  for (const auto& name : removed) EXPECT_FALSE(stdfs::exists(dir() / name)) << name;
  EXPECT_TRUE(stdfs::exists(dir() / "palisor.db.restoring-old"));
  // The main database is made new, as on any first start; the half-finished candidate is not moved
  // into its place.
  EXPECT_TRUE(stdfs::exists(main_path()));
}

TEST_F(OpenDatabaseTest, ALinkInPlaceOfTheRestoreCandidateIsLeftWithItsTarget) {
  testing::ScopedCapture capture;
  testing::TempDir outside;
  // Lies outside the data folder, so following the link would destroy a file that is not the
  // program's.
  testing::put_file(outside.path() / "precious.db", "precious");
  stdfs::create_symlink(outside.path() / "precious.db", dir() / "palisor.db.restoring");
  ASSERT_TRUE(open(held_lock()));
  EXPECT_TRUE(stdfs::is_symlink(dir() / "palisor.db.restoring"));
  EXPECT_EQ(testing::file_text(outside.path() / "precious.db"), "precious");
  EXPECT_THAT(capture.sink().messages(logging::Level::Warn, "palisor_lib::snapshots"),
              ::testing::Contains((dir() / "palisor.db.restoring").string() +
                                  " is a symbolic link, not a file of the program's own: it is left where it is"));
}

TEST_F(OpenDatabaseTest, ACandidateThatCannotBeRemovedIsReportedAndTheStartGoesOn) {
  testing::put_file(dir() / "palisor.db.restoring", "x");
  world.files().inject(fs::Fault{fs::FsOp::RemoveAt, "*/palisor.db.restoring", EACCES});
  ::testing::internal::CaptureStderr();
  // Only the yes or no is kept, so the state is already closed when the output is collected, and
  // the capture ends before an ASSERT can leave the test.
  const bool opened = open(held_lock()).has_value();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened);
  EXPECT_THAT(err, ::testing::HasSubstr("[snapshots] could not remove the leftover restore candidate " +
                                             (dir() / "palisor.db.restoring").string()));
  // Shows that the fault really struck; had the file gone, the start would have proved nothing.
  EXPECT_TRUE(stdfs::exists(dir() / "palisor.db.restoring"));
}

TEST_F(OpenDatabaseTest, AForeignDemoDatabaseIsRecreatedAndAnUnopenableOneRefusesTheStart) {
  testing::ScopedCapture capture;
  store_new_key();
  // Uses the key just installed, so the main database opens normally and only the demonstration
  // one is foreign.
  make_main(*installed_database_key(), migrations::kLatestSchemaVersion);
  {
    auto foreign = open_keyed_connection(demo_path(), OpenMode::Live, KeySource::raw(generate_database_key()));
    ASSERT_TRUE(foreign);
    // Writing a table puts the file on disk; a connection that stores nothing may leave no file to
    // be foreign.
    ASSERT_TRUE(foreign->execute_batch("CREATE TABLE from_elsewhere (x)"));
  }
  auto opened = open();
  ASSERT_TRUE(opened);
  // The demonstration data can be made again, so a file under another key is replaced, where the
  // main database would be refused and left alone.
  EXPECT_EQ(schema_of((*opened)->demo_connection()), migrations::kLatestSchemaVersion);
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::db"),
            (std::vector<std::string>{"demo database at " + demo_path().string() +
                                      " does not open with this computer's key or is damaged; recreating it"}));
  {
    auto main = (*opened)->main_connection().lock();
    auto count = (*main)->prepare("SELECT COUNT(*) FROM students");
    ASSERT_TRUE(count && *count->step());
    EXPECT_EQ(count->int64(0), 2);  // the main database is untouched
  }
  // Closes both databases before the demonstration file is taken away and replaced by a folder.
  opened->reset();

  stdfs::remove_all(demo_path());
  stdfs::create_directories(demo_path());  // a folder where the file belongs
  OpenDatabaseFailure demo = failed_open();
  EXPECT_EQ(demo.failure.kind, StartupFailure::Kind::Demo);
  // The ending is SQLite's text for a path it cannot open at all. Unlike a file with the wrong
  // key, this is not answered by recreating it: the whole start is refused, though the main
  // database is sound.
  EXPECT_EQ(demo.failure.detail, "Failed to open database at " + demo_path().string() + ": unable to open database file");
}

}  // namespace
}  // namespace palisor::startup
