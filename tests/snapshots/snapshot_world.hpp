// The world of the snapshot tests: a temporary per-user data folder (named through an injected
// environment), a real SQLCipher main database "palisor.db" keyed with a test key installed in the
// slot and holding a small schema with rows, a DbState over it, an application handle, a manual
// clock and a fault-injecting file layer. Test thread only.
#pragma once

#include "core/app_handle.hpp"
#include "db/state.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "snapshots/snapshot_io.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_shell.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {

class SnapshotWorld {
 public:
  SnapshotWorld();
  ~SnapshotWorld();
  SnapshotWorld(const SnapshotWorld&) = delete;
  SnapshotWorld& operator=(const SnapshotWorld&) = delete;

  // The per-user data base folder ($XDG_DATA_HOME of the injected environment).
  const std::filesystem::path& local_app_data() const { return root_.path(); }
  // The application data folder and what lies in it.
  std::filesystem::path data_dir() const { return root_.path() / "com.palisor.app"; }
  std::filesystem::path live_db() const { return data_dir() / "palisor.db"; }
  std::filesystem::path snapshots() const { return data_dir() / "snapshots"; }

  fs::FaultyFs& faults() { return fs_; }
  clock::ManualClock& clock() { return clock_; }
  std::shared_ptr<db::DbState> state() const { return state_; }
  // The file operations, clock and environment of this world.
  snapshots::SnapshotIo io();
  // An application handle with DbState registered (or not).
  AppHandle app(bool with_db_state = true);

  // Runs SQL on the main connection, holding its lock.
  void exec(const std::string& sql);

 private:
  TempDir root_;
  clock::ManualClock clock_;
  fs::FaultyFs fs_;
  std::shared_ptr<db::DbState> state_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<Runtime> runtime_;
};

// The rows of a query on a file opened read-only with the installed key, columns joined by '|'.
std::vector<std::string> query_rows(const std::filesystem::path& database, const std::string& sql);

// The names in a folder, sorted (empty when the folder does not exist).
std::vector<std::string> folder_names(const std::filesystem::path& folder);
// The same without the "-wal" and "-shm" companions that reading a snapshot leaves.
std::vector<std::string> files_without_companions(const std::filesystem::path& folder);

// Creates (or replaces) a file with this content.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The permission bits of a path.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace palisor::testing
