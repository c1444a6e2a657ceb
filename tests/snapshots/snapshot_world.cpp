/*
 * Sets up a keyed database on disk in a temporary folder, puts its main connection into a shared
 * state object, and pairs it with a fake shell and a small runtime for application handles. The
 * constructor puts a newly generated key in the key slot before the first open; query_rows reads
 * the same slot later, so it relies on a key still being installed. Teardown runs in the order
 * runtime, state, key. The free functions work on real files directly, so faults injected into the
 * world's file layer do not touch them.
 */
#include "snapshot_world.hpp"

#include "core/config.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace palisor::testing {
namespace {

// Two version rows, 56 and 57, so a reader has to pick the highest and not just any row. The data
// gives 3 students and 5 sessions; students go in first because sessions refer to them.
constexpr const char* kSchema =
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES (56), (57);"
    "CREATE TABLE students (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, student_id TEXT NOT NULL REFERENCES students(id));"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '{}');"
    "INSERT INTO students VALUES ('s1', 'Ada'), ('s2', 'Ben'), ('s3', 'Cleo');"
    "INSERT INTO sessions VALUES ('x1', 's1'), ('x2', 's1'), ('x3', 's2'), ('x4', 's3'), ('x5', 's3');";

}  // namespace

SnapshotWorld::SnapshotWorld()
    : shell_(std::make_shared<FakeShell>()), runtime_(std::make_shared<Runtime>(clock_, RuntimeOptions{1, 1})) {
  // The online copy pauses between steps; let those pauses pass without a driver.
  clock_.set_auto_advance(true);
  db::cache_database_key(db::generate_database_key());
  auto main = db::open_keyed_connection(live_db(), db::OpenMode::Live, db::KeySource::installed());
  if (!main) throw std::runtime_error("the live test database did not open");
  if (!main->execute_batch(kSchema)) throw std::runtime_error("the test schema was not created");
  // The open connection moves into the state, so the local one must not be used after this. The
  // second connection starts out default-constructed.
  state_ = std::make_shared<db::DbState>(live_db(), std::move(*main), db::Connection());
}

SnapshotWorld::~SnapshotWorld() {
  runtime_->shutdown();
  // Drops this world's share only; a pointer a test still holds from state() keeps the object
  // alive.
  state_.reset();
  db::clear_cached_database_key(true);
}

snapshots::SnapshotIo SnapshotWorld::io() {
  // Copied into the lambda by value, so the environment lookup does not depend on this local or on
  // the world.
  const std::string base = root_.path().string();
  return snapshots::SnapshotIo{fs_, clock_, [base](std::string_view name) -> std::optional<std::string> {
                                 if (name == "XDG_DATA_HOME") return base;
                                 return std::nullopt;
                               }};
}

AppHandle SnapshotWorld::app(bool with_db_state) {
  auto registry = std::make_shared<StateRegistry>();
  if (with_db_state) registry->manage(state_);
  return AppHandle(registry, shell_, runtime_, std::make_shared<const config::AppContext>());
}

void SnapshotWorld::exec(const std::string& sql) {
  auto guard = state_->main_connection().lock();
  // A failed ASSERT returns from exec, not from the calling test, which carries on with the
  // failure recorded.
  ASSERT_TRUE(guard.has_value());
  auto done = (*guard)->execute_batch(sql.c_str());
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

std::vector<std::string> query_rows(const std::filesystem::path& database, const std::string& sql) {
  auto connection = db::open_keyed_connection(database, db::OpenMode::ReadOnly, db::KeySource::installed());
  if (!connection) {
    ADD_FAILURE() << "cannot open " << database << ": " << db::open_error_message(connection.error());
    return {};
  }
  auto statement = connection->prepare(sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().message;
    return {};
  }
  std::vector<std::string> rows;
  const int columns = sqlite3_column_count(statement->handle());
  while (statement->step().value_or(false)) {
    std::string row;
    for (int c = 0; c < columns; ++c) {
      if (c > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(statement->handle(), c);
      // SQLite answers a null pointer for an SQL NULL. A row of 's1' and NULL becomes "s1|NULL".
      row += text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string("NULL");
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overload yields an empty range for a missing folder, where the other overload
  // would throw.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> files_without_companions(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : folder_names(folder)) {
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(name);
  }
  return names;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // Answers 0 for a path that cannot be examined; otherwise the mask drops the file type bits and
  // leaves, for example, 0600.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

}  // namespace palisor::testing
