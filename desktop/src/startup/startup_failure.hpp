// StartupFailure: why a launch could not reach a usable database, with the code, title and message
// the recovery window shows, whether restoring a backup may help, and the record the recovery page
// reads. Plain values and pure functions, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "db/custody.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::startup {

struct StartupFailure {
  enum class Kind {
    DataDir,           // detail: the resolution error
    AnotherInstance,   // no detail; still_ending with the folders an ending copy waits on
    OpenLive,          // open_error and database_path
    Migration,         // detail: the user text, shown unchanged
    AlertPublication,  // detail: a text
    Demo,              // detail: a text
    Locked,            // no detail
    KeyStore,          // detail: a text
    Unencrypted,       // no detail
    NewerData,         // detail: the marker's version; second_detail: the program's version
    VersionMarker,     // detail: a text
  };

  Kind kind = Kind::DataDir;
  std::string detail;
  std::string second_detail;
  std::optional<db::DbError> open_error;  // OpenLive only
  std::filesystem::path database_path;    // OpenLive only
  bool still_ending = false;              // AnotherInstance: the other copy is ending, not running
  std::vector<std::filesystem::path> waited_folders;  // still_ending: what it waits on, where known

  static StartupFailure data_dir(std::string detail) { return with(Kind::DataDir, std::move(detail)); }
  static StartupFailure another_instance() { return with(Kind::AnotherInstance, {}); }
  // Another copy holds the lock but is ending, held by the folders it waits on (none: not known).
  static StartupFailure earlier_copy_ending(std::vector<std::filesystem::path> folders);
  static StartupFailure open_live(db::DbError error, std::filesystem::path path);
  static StartupFailure migration(std::string user_text) { return with(Kind::Migration, std::move(user_text)); }
  static StartupFailure alert_publication(std::string detail) {
    return with(Kind::AlertPublication, std::move(detail));
  }
  static StartupFailure demo(std::string detail) { return with(Kind::Demo, std::move(detail)); }
  static StartupFailure locked() { return with(Kind::Locked, {}); }
  static StartupFailure key_store(std::string detail) { return with(Kind::KeyStore, std::move(detail)); }
  static StartupFailure unencrypted() { return with(Kind::Unencrypted, {}); }
  static StartupFailure newer_data(std::string marker_version, std::string program_version);
  static StartupFailure version_marker(std::string detail) { return with(Kind::VersionMarker, std::move(detail)); }

 private:
  static StartupFailure with(Kind kind, std::string detail);
};

// The failure's code: "dataDir", "anotherInstance", "openLive", … as the recovery page knows them.
std::string_view startup_failure_code(const StartupFailure& failure);
// The recovery window's title for the failure.
std::string_view startup_failure_title(const StartupFailure& failure);
// The user message with the failure's details filled in.
std::string startup_failure_message(const StartupFailure& failure);
// Whether restoring a backup can cure the failure: a missing key, or a main database that does not
// open because it is damaged or is not a database under this key.
bool restore_may_help_for(const StartupFailure& failure);

// The record the recovery page reads: kind, title, message, restoreMayHelp, snapshotsDir, in this
// order.
OrderedJson startup_failure_payload(const StartupFailure& failure, std::string_view snapshots_dir);

}  // namespace palisor::startup
