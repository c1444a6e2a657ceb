// The keyed connection on real SQLCipher files: the file format, the four open modes, the
// permissions of the files they create, the failure texts, the removal rules after a failed key,
// the answer of an explicit close, and the process-wide cipher pin.
#include "db/custody.hpp"
#include "db/database_key.hpp"
#include "db/key_slot.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture_sink.hpp"
#include "temp_dir.hpp"

namespace palisor::db {
namespace {

namespace fsys = std::filesystem;

// Opens database files through open_keyed_connection, then checks the result from three sides:
// through the connection, from the bytes and permissions on disk, and through ForeignReader, which
// uses the plain C API instead of the code under test. A key comes either from the process-wide
// slot that cache_database_key fills, or with the call as a raw key or passphrase. Tests that use
// the slot must fill it before they open, and the fixture empties it around each of its tests.
// File system failures are injected by passing a FaultyFs to the open.
DatabaseKey key_of(std::uint8_t seed) {
  DatabaseKey key;
  // The cast wraps at 256: seed 7 gives 7, 20, 33 and so on. Two different seeds give keys that
  // differ in every byte, so a wrong key is wrong throughout.
  for (std::size_t i = 0; i < DatabaseKey::kSize; ++i) key.bytes()[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

std::string hex_of(const DatabaseKey& key) { return std::string(key_to_hex(key).view()); }

// A file that cannot be opened reads as an empty string, not as an error.
std::string file_bytes(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One text value of the first row of `sql`, or the error text.
std::string query_text(sqlite3* db, const char* sql) {
  // SQLCipher reports a wrong key at the first access to the file, which may be the prepare or the
  // step, so both return the error text. No row and a NULL value both give an empty string.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string out;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // The text belongs to the statement and is gone after the finalize, so it is copied here.
    out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  } else if (rc != SQLITE_DONE) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string query_text(Connection& connection, const char* sql) { return query_text(connection.handle(), sql); }

// The permission bits of the file, 0 when it cannot be read.
unsigned mode_of(const fsys::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // The mask drops the file type bits, so the result compares directly with a value such as 0600.
  return info.st_mode & 0777;
}

// Opens the file the way any other SQLCipher 4 reader does: plain C API, PRAGMA key, defaults.
struct ForeignReader {
  sqlite3* db = nullptr;
  ForeignReader(const fsys::path& path, const std::string& key_pragma) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(db, key_pragma.c_str(), nullptr, nullptr, nullptr);
  }
  ~ForeignReader() { sqlite3_close(db); }
};

class KeyedConnectionTest : public ::testing::Test {
 protected:
  // The slot outlives a test, so it is emptied on both sides: a key left behind would make the
  // NoKey cases open their files. The argument true is what empties it; with false the key stays,
  // as the last test shows.
  void SetUp() override { clear_cached_database_key(true); }
  void TearDown() override { clear_cached_database_key(true); }

  // A database file keyed with `key`, holding one row in table t.
  fsys::path make_file(const std::string& name, const DatabaseKey& key) {
    const fsys::path path = dir_ / name;
    auto connection = open_keyed_connection(path, OpenMode::CreateNew, KeySource::raw(key));
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(connection->execute_batch("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept')").has_value());
    return path;
  }

  palisor::testing::TempDir dir_;
};

TEST(DatabaseKeyText, HexIsLowerCaseWithLeadingZeros) {
  DatabaseKey key;
  const std::uint8_t pattern[] = {0x00, 0x01, 0x0f, 0x10, 0xab, 0xcd, 0xef, 0xff};
  // The eight bytes repeat four times over the key. 0x00, 0x01 and 0x0f are the ones that would
  // lose a digit if the text were written without leading zeros.
  for (std::size_t i = 0; i < DatabaseKey::kSize; ++i) key.bytes()[i] = pattern[i % 8];
  const std::string hex = hex_of(key);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 16), "00010f10abcdefff");
  EXPECT_EQ(hex, hex.substr(0, 16) + hex.substr(0, 16) + hex.substr(0, 16) + hex.substr(0, 16));

  const SecretText literal = raw_key_literal(key);
  // 67 is the letter x, two quotes and 64 digits.
  EXPECT_EQ(literal.size(), 67u);
  EXPECT_EQ(literal.view(), "x'" + hex + "'");
}

TEST(DatabaseKeyText, GeneratedKeysDiffer) {
  EXPECT_NE(hex_of(generate_database_key()), hex_of(generate_database_key()));
}

TEST_F(KeyedConnectionTest, LiveFileIsAStandardSqlCipher4File) {
  const DatabaseKey key = key_of(7);
  // The Live opens below take their key from the slot, so it has to be there first.
  cache_database_key(key);
  const fsys::path path = dir_ / "palisor.db";
  {
    auto connection = open_keyed_connection(path, OpenMode::Live, KeySource::installed());
    ASSERT_TRUE(connection.has_value()) << open_error_message(connection.error());
    EXPECT_EQ(query_text(*connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(*connection, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(query_text(*connection, "PRAGMA busy_timeout"), "5000");
    // Temporary tables and indices never reach a plaintext temp file.
    EXPECT_EQ(query_text(*connection, "SELECT 1 FROM pragma_compile_options WHERE compile_options = 'TEMP_STORE=3'"), "1");
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept')").has_value());
  }

  // Reopened on a file already in WAL mode, every commit is still flushed to the disk.
  {
    auto reopened = open_keyed_connection(path, OpenMode::Live, KeySource::installed());
    ASSERT_TRUE(reopened.has_value()) << open_error_message(reopened.error());
    EXPECT_EQ(query_text(*reopened, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(*reopened, "PRAGMA synchronous"), "2");  // FULL
  }

  // Both connections are closed by now. SQLite moves the WAL content into the main file when the
  // last connection closes, so these bytes and the reader below see the whole database.
  const std::string bytes = file_bytes(path);
  ASSERT_GE(bytes.size(), 16u);
  // An unencrypted SQLite file starts with exactly these 16 bytes, the last one a zero, hence
  // memcmp with a length. A SQLCipher file with default settings starts with its random salt
  // instead.
  EXPECT_NE(std::memcmp(bytes.data(), "SQLite format 3\0", 16), 0);

  // The x'...' form makes SQLCipher take the 64 digits as the key itself. Without it the same
  // digits would be a passphrase and go through key derivation, giving another key.
  ForeignReader reader(path, "PRAGMA key = \"x'" + hex_of(key) + "'\"");
  EXPECT_EQ(query_text(reader.db, "SELECT v FROM t"), "kept");
  // This is the exact text of the linked library, so a change of SQLCipher version has to be
  // followed here.
  EXPECT_EQ(query_text(reader.db, "PRAGMA cipher_version"), "4.5.5 community");
}

TEST_F(KeyedConnectionTest, PassphraseFileOpensWithThatPassphraseElsewhere) {
  const fsys::path path = dir_ / "backup.db";
  {
    // The apostrophe is there on purpose: if the open put the phrase into SQL without care for it,
    // the statement would break or the file would get another key. The reader below doubles it, as
    // an SQL literal requires.
    auto connection = open_keyed_connection(path, OpenMode::CreateNew, KeySource::passphrase("it's a phrase"));
    ASSERT_TRUE(connection.has_value()) << open_error_message(connection.error());
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept')").has_value());
  }
  ForeignReader reader(path, "PRAGMA key = 'it''s a phrase'");
  EXPECT_EQ(query_text(reader.db, "SELECT v FROM t"), "kept");
}

TEST_F(KeyedConnectionTest, WrongKeyFailsWithUnlockAndLeavesTheFileUntouched) {
  const fsys::path path = make_file("palisor.db", key_of(1));
  const std::string before = file_bytes(path);
  const DatabaseKey wrong = key_of(2);
  // The file was made with seed 1 and the slot now holds seed 2, so both key sources in the loop
  // bring the same wrong key: six opens in all, each compared with the bytes from before the
  // first.
  cache_database_key(wrong);

  for (OpenMode mode : {OpenMode::Live, OpenMode::ReadOnly, OpenMode::Existing}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (bool installed : {true, false}) {
      auto connection =
          open_keyed_connection(path, mode, installed ? KeySource::installed() : KeySource::raw(wrong));
      ASSERT_FALSE(connection.has_value());
      EXPECT_EQ(connection.error().kind, DbError::Kind::Unlock);
      // SQLCipher cannot tell a wrong key from a damaged file: in both cases the first page does
      // not check out, and SQLite's answer is "not a database".
      EXPECT_EQ(connection.error().sqlite_primary_code(), SQLITE_NOTADB);
      EXPECT_EQ(open_error_message(connection.error()), "Failed to unlock database: file is not a database");
      EXPECT_EQ(file_bytes(path), before);
      // Live is the mode that switches to WAL, and it must prove the key first. A -wal file here
      // would mean it wrote beside a database it could not read.
      EXPECT_FALSE(fsys::exists(path.string() + "-wal"));
    }
  }
}

TEST_F(KeyedConnectionTest, LiveOpenInAMissingFolderRemovesTheFileItMadeWhenTheKeyFails) {
  // Neither a nor b exists. Live makes the missing folders, and when the key fails it takes back
  // the file but leaves the folders.
  const fsys::path folder = dir_ / "a" / "b";
  const fsys::path path = folder / "palisor.db";

  // Nothing installed: NoKey, and the file this open created is gone again.
  auto no_key = open_keyed_connection(path, OpenMode::Live, KeySource::installed());
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind, DbError::Kind::NoKey);
  EXPECT_EQ(open_error_message(no_key.error()), "No database key is available");
  EXPECT_TRUE(fsys::is_directory(folder));
  EXPECT_FALSE(fsys::exists(path));

  // A new, empty file takes any key, so the key that fails there is one SQLCipher refuses.
  auto refused = open_keyed_connection(path, OpenMode::Live, KeySource::passphrase(""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DbError::Kind::Unlock);
  EXPECT_TRUE(fsys::is_directory(folder));
  EXPECT_FALSE(fsys::exists(path));

  // With a key the same open creates the file and keeps it.
  cache_database_key(key_of(3));
  auto opened = open_keyed_connection(path, OpenMode::Live, KeySource::installed());
  ASSERT_TRUE(opened.has_value()) << open_error_message(opened.error());
  EXPECT_TRUE(fsys::exists(path));
}

TEST_F(KeyedConnectionTest, AFileThatExistedIsNeverRemoved) {
  // An empty file that was there before: the failed key must not remove it in any mode.
  const fsys::path path = dir_ / "empty.db";
  // Closing the stream at once leaves a file of zero bytes, which looks just like one that an open
  // has newly created. Only the check made before the open can tell them apart.
  std::ofstream(path).close();
  for (OpenMode mode : {OpenMode::Live, OpenMode::ReadOnly, OpenMode::Existing}) {
    auto connection = open_keyed_connection(path, mode, KeySource::installed());
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, DbError::Kind::NoKey);
    EXPECT_TRUE(fsys::exists(path)) << static_cast<int>(mode);
  }
}

TEST_F(KeyedConnectionTest, CreateNewRefusesAnExistingPathAndRemovesItsOwnFileOnFailure) {
  const fsys::path path = make_file("snapshot.db", key_of(4));
  const std::string before = file_bytes(path);
  // The key is the right one for this file, so the refusal can come only from the path being
  // taken.
  auto taken = open_keyed_connection(path, OpenMode::CreateNew, KeySource::raw(key_of(4)));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, DbError::Kind::AlreadyExists);
  EXPECT_EQ(open_error_message(taken.error()), path.string() + " already exists");
  EXPECT_EQ(file_bytes(path), before);

  const fsys::path fresh = dir_ / "fresh.db";
  auto no_key = open_keyed_connection(fresh, OpenMode::CreateNew, KeySource::installed());
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind, DbError::Kind::NoKey);
  EXPECT_FALSE(fsys::exists(fresh));

  // CreateNew does not make folders as Live does, so a missing parent is an Io error that carries
  // the bare system text.
  auto no_folder = open_keyed_connection(dir_ / "missing" / "x.db", OpenMode::CreateNew, KeySource::raw(key_of(4)));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, DbError::Kind::Io);
  EXPECT_EQ(open_error_message(no_folder.error()), "No such file or directory");
}

// Every database file holds students' data: what an open creates, and the journal files SQLite
// adds beside it, are the owner's alone.
TEST_F(KeyedConnectionTest, EveryFileAnOpenCreatesIsTheOwnersAlone) {
  cache_database_key(key_of(13));
  const fsys::path live = dir_ / "data" / "palisor.db";
  auto main = open_keyed_connection(live, OpenMode::Live, KeySource::installed());
  ASSERT_TRUE(main.has_value()) << open_error_message(main.error());
  ASSERT_TRUE(main->execute_batch("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept')").has_value());
  // The connection must still be open here: SQLite removes -wal and -shm when the last connection
  // to the file closes. The empty suffix checks the database file itself.
  for (const std::string suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(live.string() + suffix), 0600u) << suffix;

  EXPECT_EQ(mode_of(make_file("copy.db", key_of(13))), 0600u);

  // After a metadata read that failed otherwise than "no such file" the missing file is still
  // created the same way (and, not counted as this open's, kept).
  palisor::fs::FaultyFs faulty;
  // The fault matches any path, and EIO leaves open whether the file exists, unlike a plain "no
  // such file".
  faulty.inject(palisor::fs::Fault{palisor::fs::FsOp::Metadata, "*", EIO});
  const fsys::path unread = dir_ / "unread.db";
  ASSERT_TRUE(open_keyed_connection(unread, OpenMode::Live, KeySource::installed(), faulty).has_value());
  EXPECT_EQ(mode_of(unread), 0600u);
}

TEST_F(KeyedConnectionTest, AnExplicitCloseRefusedForAStatementLeftUnfinishedKeepsTheConnection) {
  const fsys::path path = make_file("palisor.db", key_of(14));
  auto connection = open_keyed_connection(path, OpenMode::Existing, KeySource::raw(key_of(14)));
  ASSERT_TRUE(connection.has_value()) << open_error_message(connection.error());
  auto held = connection->prepare("SELECT v FROM t");
  // A step that returned a row leaves the statement in the middle of its result, and this
  // unfinalized statement is what the close below runs into.
  ASSERT_TRUE(held.has_value() && held->step().value_or(false));

  auto closed = connection->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().primary_code(), SQLITE_BUSY);
  EXPECT_EQ(closed.error().message, "unable to close due to unfinalized statements or unfinished backups");
  // The refused close keeps the connection: open and usable, also through its statement cache.
  EXPECT_TRUE(connection->is_open());
  {
    // The inner block ends the use of the cached statement before the next close, so that only the
    // held one stands in its way.
    auto again = connection->prepare_cached("SELECT v FROM t");
    ASSERT_TRUE(again.has_value() && again->step().value_or(false));
  }
  // Assigning an empty Statement finalizes the held one, after which the same close succeeds.
  held = Statement();
  EXPECT_TRUE(connection->close().has_value());
  EXPECT_FALSE(connection->is_open());
  EXPECT_TRUE(connection->close().has_value());  // already closed

  // Statements that went back to the cache are finalized by the close itself.
  auto clean = open_keyed_connection(path, OpenMode::Existing, KeySource::raw(key_of(14)));
  ASSERT_TRUE(clean.has_value());
  {
    auto cached = clean->prepare_cached("SELECT v FROM t");
    ASSERT_TRUE(cached.has_value() && cached->step().value_or(false));
  }
  // SQLite refuses to close while any prepared statement exists, even an idle one in a cache, so
  // this succeeds only if the cache is emptied before the handle is closed.
  EXPECT_TRUE(clean->close().has_value());
}

TEST_F(KeyedConnectionTest, ReadOnlyAndExistingNeverCreateAFileNorSwitchToWal) {
  const DatabaseKey key = key_of(5);
  const fsys::path path = make_file("copy.db", key);
  const fsys::path missing = dir_ / "missing.db";
  for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::Existing}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto absent = open_keyed_connection(missing, mode, KeySource::raw(key));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, DbError::Kind::Open);
    // The wrapped form adds the path, which SQLite's own text lacks.
    EXPECT_EQ(wrap_open_error(absent.error(), missing),
              "Failed to open database at " + missing.string() + ": unable to open database file");
    EXPECT_FALSE(fsys::exists(missing));

    auto connection = open_keyed_connection(path, mode, KeySource::raw(key));
    ASSERT_TRUE(connection.has_value()) << open_error_message(connection.error());
    EXPECT_EQ(query_text(*connection, "SELECT v FROM t"), "kept");
    // "delete" is SQLite's default journal mode, which the file has kept since CreateNew made it.
    // Foreign keys are likewise off here and on in Live, while the busy timeout is the same in all
    // three.
    EXPECT_EQ(query_text(*connection, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(query_text(*connection, "PRAGMA foreign_keys"), "0");
    EXPECT_EQ(query_text(*connection, "PRAGMA busy_timeout"), "5000");
  }
  EXPECT_FALSE(fsys::exists(path.string() + "-wal"));
}

// The file handling of an open goes through FsOps, so its failures are reached by injection.
TEST_F(KeyedConnectionTest, AFailedMetadataReadNeverMakesAFileCountAsNew) {
  using palisor::fs::Fault;
  using palisor::fs::FsOp;
  const fsys::path existing = make_file("palisor.db", key_of(1));
  const std::string before = file_bytes(existing);
  cache_database_key(key_of(2));

  palisor::fs::FaultyFs faulty;
  faulty.inject(Fault{FsOp::Metadata, "*", EIO});
  // Wrong key and unknown origin together: an open that took the failed metadata read for "new
  // file" would delete an existing database here.
  auto wrong = open_keyed_connection(existing, OpenMode::Live, KeySource::installed(), faulty);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, DbError::Kind::Unlock);
  EXPECT_EQ(file_bytes(existing), before);
  // The unchanged bytes show that the file survived; the count shows that its removal was not even
  // tried.
  EXPECT_EQ(faulty.calls(FsOp::Remove), 0);

  // Even a path that did not exist stays when its metadata read failed otherwise than "no such file".
  clear_cached_database_key(true);
  const fsys::path fresh = dir_ / "fresh.db";
  auto no_key = open_keyed_connection(fresh, OpenMode::Live, KeySource::installed(), faulty);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind, DbError::Kind::NoKey);
  EXPECT_TRUE(fsys::exists(fresh));
}

TEST_F(KeyedConnectionTest, FileSystemFailuresOfTheModesAndAnIgnoredRemoval) {
  using palisor::fs::Fault;
  using palisor::fs::FsOp;
  palisor::fs::FaultyFs faulty;
  // The faults sit in one object but meet different opens: the first stops at the folder, the
  // second at creating copy.db, and live.db matches neither pattern and gets as far as the
  // removal.
  faulty.inject(Fault{FsOp::CreateFolders, "*/new", EACCES});
  faulty.inject(Fault{FsOp::Open, "*/copy.db", ENOSPC});
  faulty.inject(Fault{FsOp::Remove, "*", EBUSY});

  auto no_folder = open_keyed_connection(dir_ / "new" / "palisor.db", OpenMode::Live, KeySource::raw(key_of(1)), faulty);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, DbError::Kind::CreateDir);
  EXPECT_EQ(open_error_message(no_folder.error()), "Failed to create database directory: Permission denied");
  EXPECT_FALSE(fsys::exists(dir_ / "new"));

  auto no_space = open_keyed_connection(dir_ / "copy.db", OpenMode::CreateNew, KeySource::raw(key_of(1)), faulty);
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error().kind, DbError::Kind::Io);
  EXPECT_EQ(open_error_message(no_space.error()), "No space left on device");
  EXPECT_FALSE(fsys::exists(dir_ / "copy.db"));

  // The file this open made could not be removed: the answer is still the key failure.
  auto no_key = open_keyed_connection(dir_ / "live.db", OpenMode::Live, KeySource::installed(), faulty);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind, DbError::Kind::NoKey);
  // One removal for three opens: the first two failed before they had made a file, so there was
  // nothing to take back.
  EXPECT_EQ(faulty.calls(FsOp::Remove), 1);
}

TEST(OpenErrorText, DisplayTextsAndTheWrappedForm) {
  const fsys::path path = "/data/palisor.db";
  struct Case {
    DbError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{DbError::Kind::CreateDir, "Permission denied"}, "Failed to create database directory: Permission denied"},
      {{DbError::Kind::AlreadyExists, "/data/s.db"}, "/data/s.db already exists"},
      {{DbError::Kind::Io, "Disk quota exceeded"}, "Disk quota exceeded"},
      {{DbError::Kind::Open, "unable to open database file", SQLITE_CANTOPEN}, "unable to open database file"},
      {{DbError::Kind::Configure, "disk I/O error", SQLITE_IOERR}, "Failed to configure database: disk I/O error"},
      {{DbError::Kind::NoKey, ""}, "No database key is available"},
      {{DbError::Kind::Unlock, "file is not a database", SQLITE_NOTADB}, "Failed to unlock database: file is not a database"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_error_message(c.error), c.display);
    // Only the Open kind gains the path when wrapped; the other kinds keep their display text word
    // for word.
    const std::string wrapped = c.error.kind == DbError::Kind::Open
                                    ? "Failed to open database at /data/palisor.db: unable to open database file"
                                    : c.display;
    EXPECT_EQ(wrap_open_error(c.error, path), wrapped);
  }
}

// The pin runs once per process: after the first open, a default changed behind its back stays
// changed for later opens, because no later open sets it again.
TEST_F(KeyedConnectionTest, CipherDefaultsArePinnedOncePerProcess) {
  const DatabaseKey key = key_of(6);
  make_file("first.db", key);
  // The pin already ran inside make_file, so this call must report success without setting the
  // defaults again.
  ASSERT_TRUE(pin_cipher_defaults().has_value());

  // The default compatibility belongs to the library, not to a connection, so a throwaway
  // in-memory database is enough to change it for every later open.
  auto set_default = [](int version) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    const std::string sql = "PRAGMA cipher_default_compatibility = " + std::to_string(version);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  };
  set_default(3);
  const fsys::path second = make_file("second.db", key);
  // Set back before the readers open, as they rely on the version 4 defaults, and so do later
  // tests in this process. second.db keeps the version 3 format it was made with.
  set_default(4);

  const std::string key_pragma = "PRAGMA key = \"x'" + hex_of(key) + "'\"";
  ForeignReader with_v4(second, key_pragma);
  // Had the pin run again for second.db, the file would be in version 4 format and this reader
  // would find "kept".
  EXPECT_EQ(query_text(with_v4.db, "SELECT v FROM t"), "error: file is not a database");
  ForeignReader with_v3(second, key_pragma);
  // The setting must come after the key, which the constructor gave, and before the first read,
  // which derives the key and checks the first page.
  sqlite3_exec(with_v3.db, "PRAGMA cipher_compatibility = 3", nullptr, nullptr, nullptr);
  EXPECT_EQ(query_text(with_v3.db, "SELECT v FROM t"), "kept");
}

TEST_F(KeyedConnectionTest, NoKeyMaterialReachesTheLogOrAnErrorText) {
  // The capture starts before the first open, so the record of make_file is checked as well.
  palisor::testing::ScopedCapture capture;
  const DatabaseKey key = key_of(11);
  const DatabaseKey wrong = key_of(12);
  const std::string passphrase = "correct horse battery staple";
  const fsys::path path = make_file("palisor.db", key);
  cache_database_key(key);

  std::vector<std::string> texts;
  ASSERT_TRUE(open_keyed_connection(path, OpenMode::Live, KeySource::installed()).has_value());
  ASSERT_TRUE(open_keyed_connection(dir_ / "p.db", OpenMode::CreateNew, KeySource::passphrase(passphrase)).has_value());
  auto wrong_raw = open_keyed_connection(path, OpenMode::Existing, KeySource::raw(wrong));
  ASSERT_FALSE(wrong_raw.has_value());
  texts.push_back(wrap_open_error(wrong_raw.error(), path));
  // The file has a raw key, so any passphrase is wrong for it. This puts the phrase on a failure
  // path, after the successful open above.
  auto wrong_phrase = open_keyed_connection(path, OpenMode::ReadOnly, KeySource::passphrase(passphrase));
  ASSERT_FALSE(wrong_phrase.has_value());
  texts.push_back(wrap_open_error(wrong_phrase.error(), path));

  const auto records = capture.sink().records();
  ASSERT_GE(records.size(), 4u);  // each open leaves a record, so the check below has something to read
  for (const auto& record : records) texts.push_back(record.message);
  for (const std::string& text : texts) {
    for (const DatabaseKey* k : {&key, &wrong}) {
      const std::string hex = hex_of(*k);
      EXPECT_EQ(text.find(hex), std::string::npos) << text;
      // The first 16 digits alone would catch a key that was shortened before it was logged. The
      // searches below do the same for a quoted key literal and for part of the passphrase.
      EXPECT_EQ(text.find(hex.substr(0, 16)), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("x'"), std::string::npos) << text;
    EXPECT_EQ(text.find("horse"), std::string::npos) << text;
  }
}

TEST_F(KeyedConnectionTest, TheInstalledKeySlotHoldsACopyAndEmpties) {
  EXPECT_FALSE(installed_database_key().has_value());
  cache_database_key(key_of(9));
  // A second install replaces the first without a clear between them, so the slot must answer with
  // seed 10.
  cache_database_key(key_of(10));
  auto installed = installed_database_key();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(hex_of(*installed), hex_of(key_of(10)));
  clear_cached_database_key(false);
  EXPECT_TRUE(installed_database_key().has_value());
  clear_cached_database_key(true);
  EXPECT_FALSE(installed_database_key().has_value());
}

}  // namespace
}  // namespace palisor::db
