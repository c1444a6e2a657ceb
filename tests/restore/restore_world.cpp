/*
 * Builds the live database the restore tests start from and writes the files they offer for
 * restoring. The makers that copy live data read it when called, so rows a test adds afterwards
 * are missing from the copy. Each maker returns a path in the offered folder, and the two copy
 * makers and the plain one throw when a step they check fails.
 */
#include "restore_world.hpp"

#include "backup/passphrase_copy.hpp"
#include "db/checkpoint.hpp"
#include "db/custody.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

namespace palisor::testing {

// Tests tell old data from restored by counting students: a copy taken now holds 2, and a row
// inserted later makes the live count 3.
RestoreWorld::RestoreWorld() : dbs_(KeyedDatabases::Schema::Latest) {
  dbs_.exec(false,
            "INSERT INTO students (id, name) VALUES ('s1', 'Ada'), ('s2', 'Ben');"
            "INSERT INTO sessions (id, student_id, student_name, date, method) VALUES"
            " ('x1', 's1', 'Ada', '2024-01-02', 'ABC'), ('x2', 's1', 'Ada', '2024-01-03', 'ABC'),"
            " ('x3', 's2', 'Ben', '2024-01-04', 'ABC');");
}

std::filesystem::path RestoreWorld::computer_key_copy(const std::string& name) {
  const std::filesystem::path path = offered(name);
  auto target = db::open_keyed_connection(path, db::OpenMode::CreateNew, db::KeySource::installed());
  if (!target) throw std::runtime_error("cannot create the copy");
  auto live = dbs_.state()->main_connection().lock();
  if (!live) throw std::runtime_error("live connection poisoned");
  sqlite3_backup* backup = sqlite3_backup_init(target->handle(), "main", (*live)->handle(), "main");
  // A step of -1 copies all remaining pages at once, so anything but SQLITE_DONE is a failure.
  if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE) throw std::runtime_error("backup failed");
  sqlite3_backup_finish(backup);
  return path;
}

std::filesystem::path RestoreWorld::passphrase_backup(const std::string& name) {
  {
    // The copy below is given a file path, not this connection, so pages still in the write-ahead
    // log must first reach the main file.
    auto live = dbs_.state()->main_connection().lock();
    if (!live || !db::checkpoint_truncate(**live)) throw std::runtime_error("checkpoint failed");
  }
  const std::filesystem::path path = offered(name);
  if (auto written = backup::write_passphrase_copy(live_db(), path, db::SecretText(kRestorePassphrase),
                                                     offered_.path() / ".records"); !written) {
    throw std::runtime_error(written.error());
  }
  return path;
}

std::filesystem::path RestoreWorld::plain_sqlite(const std::string& name) {
  const std::filesystem::path path = offered(name);
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  db::Connection plain(raw);
  if (!plain.execute_batch("CREATE TABLE students (id TEXT); INSERT INTO students VALUES ('a');")) {
    throw std::runtime_error("cannot write the plain database");
  }
  return path;
}

std::filesystem::path RestoreWorld::file_with(const std::string& name, const std::string& content) {
  const std::filesystem::path path = offered(name);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

std::vector<std::string> RestoreWorld::staging_files(bool siblings) const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(live_folder())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".palisor-restore-source-")) continue;
    // The search starts after the prefix: in ".palisor-restore-source-ab12-wal" it finds the
    // hyphen before "wal", which marks a sibling.
    if (siblings || name.find('-', std::string_view(".palisor-restore-source-").size()) == std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace palisor::testing
