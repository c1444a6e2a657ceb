// Backup-file validation on real SQLCipher files: each refusal in the order the checks run, and
// the contents of a sound file.
#include "snapshots/validation.hpp"

#include "db/custody.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "snapshot_world.hpp"

namespace palisor::snapshots {
namespace {

using palisor::testing::SnapshotWorld;
using palisor::testing::write_file;

// A file keyed with this computer's key holding `sql`.
void make_keyed(const std::filesystem::path& path, const std::string& sql) {
  // Needs a SnapshotWorld alive in the test, since its constructor installs the key used here.
  // CreateNew means each call needs a path of its own.
  auto connection = db::open_keyed_connection(path, db::OpenMode::CreateNew, db::KeySource::installed());
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->execute_batch(sql.c_str()).has_value()) << sql;
}

// Leaves out schema_version so that each file can add its own variant or none. Two students and
// one session give the counts 2 and 1 expected below.
constexpr const char* kTables =
    "CREATE TABLE students (id TEXT PRIMARY KEY); CREATE TABLE sessions (id TEXT PRIMARY KEY);"
    "INSERT INTO students VALUES ('a'), ('b'); INSERT INTO sessions VALUES ('x');";

// Each file gets past the checks before the one it is meant to fail, so its message shows which
// check stopped it. Changing the order of the checks or their wording breaks the table.
TEST(ValidateBackupFile, RefusalsInCheckOrderAndTheContentsOfSoundFiles) {
  SnapshotWorld world;
  const auto dir = world.local_app_data();
  write_file(dir / "empty.db", "");
  // Not empty, so it passes the size check and fails on unlocking, with the same message as a real
  // database under a different key.
  write_file(dir / "noise.db", std::string(8192, 'z'));
  {
    // The inner block closes this connection before the file is validated.
    auto other = db::open_keyed_connection(dir / "passphrase.db", db::OpenMode::CreateNew,
                                           db::KeySource::passphrase("a long enough passphrase"));
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->execute_batch(kTables).has_value());
  }
  make_keyed(dir / "no-version.db", kTables);
  // A version table without rows is accepted and reported as version 0.
  make_keyed(dir / "empty-version.db", std::string("CREATE TABLE schema_version (version INTEGER);") + kTables);
  // With rows 3 and 57 the higher one counts. 57 is the newest version accepted, so the 58 in the
  // next file is one too many.
  make_keyed(dir / "v57.db", std::string("CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version "
                                         "VALUES (3), (57);") + kTables);
  make_keyed(dir / "v58.db", std::string("CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version "
                                         "VALUES (58);") + kTables);
  // The students table exists, so the session count is what fails.
  make_keyed(dir / "no-sessions.db", "CREATE TABLE schema_version (version INTEGER); CREATE TABLE students (id TEXT);");

  struct Case {
    std::string file;
    std::string error;  // empty: valid
    BackupContents contents{};
  };
  // The contents are students, sessions and schema version, in that order: {2, 1, 57} for v57.db.
  const std::vector<Case> cases = {
      {"missing.db", "Backup file not found."},
      {"empty.db", "Backup file is empty."},
      {"noise.db", "Cannot open database: Failed to unlock database: file is not a database"},
      {"passphrase.db", "Cannot open database: Failed to unlock database: file is not a database"},
      {"no-version.db", "This is not a Palisor backup (no schema_version table)."},
      {"v58.db", "Backup is from a newer version of Palisor (schema v58, app supports up to v57)."},
      {"no-sessions.db", "Could not count sessions in the backup: no such table: sessions"},
      {"empty-version.db", "", {2, 1, 0}},
      {"v57.db", "", {2, 1, 57}},
  };
  for (const Case& c : cases) {
    auto result = validate_backup_file(dir / c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.file << ": " << result.error();
      EXPECT_EQ(*result, c.contents) << c.file;
    } else {
      ASSERT_FALSE(result.has_value()) << c.file;
      EXPECT_EQ(result.error(), c.error) << c.file;
    }
  }
}

// Uses an unencrypted file, because check_backup_contents takes a connection that is already open
// and no key is involved.
TEST(CheckBackupContents, AFailedIntegrityCheckNamesTheFirstProblem) {
  SnapshotWorld world;
  const std::string path = (world.local_app_data() / "plain.db").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  {
    // The index entries were built from a and hold 1, 2 and 3, while the rewritten definition asks
    // for a + 100, so 101, 102 and 103. The integrity check finds rows missing from the index.
    db::Connection plain(raw);
    // An index whose recorded definition no longer matches its entries.
    ASSERT_TRUE(plain.execute_batch("CREATE TABLE schema_version (version INTEGER);"
                                    "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);"
                                    "CREATE INDEX i ON t (a);"
                                    "PRAGMA writable_schema = ON;"
                                    "UPDATE sqlite_schema SET sql = 'CREATE INDEX i ON t (a + 100)' WHERE name = 'i';"));
  }
  raw = nullptr;
  // Opened afresh so that SQLite reads the altered definition from the file; the first connection
  // had already parsed the original one.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  db::Connection reopened(raw);
  auto result = check_backup_contents(reopened);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Backup file is corrupted: ")) << result.error();
  // Something must follow the prefix, without fixing SQLite's own wording.
  EXPECT_GT(result.error().size(), std::string("Backup file is corrupted: ").size());
}

}  // namespace
}  // namespace palisor::snapshots
