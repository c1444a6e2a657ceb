// The evidence copies of protected rows stay in memory: a migration with evidence on an encrypted
// file opens no temporary file, neither beside the database nor in the temporary folder.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "db/durable_data.hpp"
#include "migration_fixture.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

namespace dd = db::durable_data;

// A VFS that hands every call to the default one and records the kind of each file it opens.
struct OpenRecord {
  std::string name;  // empty for a file without a name (a temporary file)
  int flags;
};
std::mutex g_mutex;
std::vector<OpenRecord> g_opens;

int recording_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  {
    std::lock_guard lock(g_mutex);
    g_opens.push_back({name != nullptr ? name : "", flags});
  }
  auto* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return real->xOpen(real, name, file, flags, out_flags);
}

const char* recording_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs copy = *real;
    copy.zName = "palisor-recording";
    copy.pAppData = real;
    copy.xOpen = recording_open;
    copy.pNext = nullptr;
    return copy;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  EXPECT_TRUE(registered);
  return vfs.zName;
}

Db open_keyed(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, recording_vfs()),
            SQLITE_OK);
  Db db(raw);
  const std::string key = "x'" + std::string(64, 'a') + "'";
  EXPECT_EQ(sqlite3_key_v2(raw, "main", key.data(), static_cast<int>(key.size())), SQLITE_OK);
  exec(raw, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  return db;
}

TEST(EvidenceTempStore, MigrationWithEvidenceOpensNoTemporaryFile) {
  TempDir dir;
  TempDir temp_folder;
  const std::string path = (dir / "palisor.db").string();
  {
    Db db = open_keyed(path);
    migrate_to(db.get(), 14);
    exec(db.get(), read_test_file("fixtures/legacy_schema/v14_rooms_in_settings.sql"));
    // Enough rows that copies and sorts would spill to disk if temporary storage could.
    exec(db.get(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO sessions (id, student_id, student_name, date, method, session_notes) "
         "SELECT 'bulk-' || i, 'st1', 'Ada', '2024-01-01', 'ABC', hex(randomblob(400)) FROM n");
  }

  char* previous_temp_directory = sqlite3_temp_directory;
  sqlite3_temp_directory = sqlite3_mprintf("%s", temp_folder.path().c_str());
  {
    std::lock_guard lock(g_mutex);
    g_opens.clear();
  }
  {
    Db db = open_keyed(path);
    auto evidence = dd::capture_durable_evidence(db.get());
    ASSERT_TRUE(evidence.has_value()) << evidence.error();
    EXPECT_EQ(
        value(db.get(), "SELECT count(*) FROM sqlite_temp_schema WHERE name GLOB '__palisor_durable_evidence_v1_*'"),
        "12");  // the 11 protected tables of version 14 and the legacy rooms
    ASSERT_TRUE(db::migrations::run_migrations(db.get()).has_value());
    EXPECT_EQ(dd::verify_durable_evidence(*evidence, db.get(), 14, 57), std::nullopt);
  }
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = previous_temp_directory;

  std::vector<OpenRecord> opens;
  {
    std::lock_guard lock(g_mutex);
    opens = g_opens;
  }
  bool saw_main = false;
  for (const auto& open : opens) {
    const int kind = open.flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL |
                                   SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB |
                                   SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_SUPER_JOURNAL);
    saw_main = saw_main || kind == SQLITE_OPEN_MAIN_DB;
    EXPECT_TRUE(kind == SQLITE_OPEN_MAIN_DB || kind == SQLITE_OPEN_WAL || kind == SQLITE_OPEN_MAIN_JOURNAL)
        << "opened " << (open.name.empty() ? "a nameless file" : open.name) << " with flags " << open.flags;
    EXPECT_FALSE(open.name.empty());
  }
  EXPECT_TRUE(saw_main);
  EXPECT_TRUE(std::filesystem::is_empty(temp_folder.path()));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "palisor.db" || name == "palisor.db-wal" || name == "palisor.db-shm") << name;
  }
}

}  // namespace
}  // namespace palisor::testing
