// The world of the restore tests: a live main database (real schema, two students, three
// sessions) keyed with a test key in the slot, a folder for the files offered for restoring, a
// manual clock and a fault-injecting file layer; and makers of the kinds of file a user may pick.
// Test thread only.
#pragma once

#include "core/io_ports.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "keyed_databases.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {

inline const std::string kRestorePassphrase = "correct horse battery staple";

class RestoreWorld {
 public:
  RestoreWorld();

  std::filesystem::path live_db() const { return dbs_.main_path(); }
  std::filesystem::path live_folder() const { return dbs_.main_path().parent_path(); }
  std::filesystem::path offered(const std::string& name) const { return offered_ / name; }
  IoPorts io() { return IoPorts{faults_, clock_}; }
  fs::FaultyFs& faults() { return faults_; }
  clock::ManualClock& clock() { return clock_; }
  KeyedDatabases& dbs() { return dbs_; }

  // A copy of the live database keyed with this computer's key (as a snapshot is).
  std::filesystem::path computer_key_copy(const std::string& name);
  // A passphrase backup of the live database.
  std::filesystem::path passphrase_backup(const std::string& name);
  // A plain, unencrypted SQLite database.
  std::filesystem::path plain_sqlite(const std::string& name);
  // A file with this content.
  std::filesystem::path file_with(const std::string& name, const std::string& content);

  // The private staging files beside the live database (without the working files SQLite makes
  // beside one while it is open); with `siblings`, those too.
  std::vector<std::string> staging_files(bool siblings = false) const;

 private:
  KeyedDatabases dbs_;
  TempDir offered_;
  clock::ManualClock clock_;
  fs::FaultyFs faults_;
};

}  // namespace palisor::testing
