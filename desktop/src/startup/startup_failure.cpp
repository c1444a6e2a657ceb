/*
 * Turns the reason a launch failed into what the recovery window shows: a code, a title, a message
 * and the JSON record that holds them. The factories fill a StartupFailure through with(), and the
 * functions after them look at its kind first and then at the fields that belong to that kind.
 * startup_failure_payload calls the others to build the record. startup_failure_message asks
 * restore_may_help_for about an OpenLive failure, so its text and the restoreMayHelp flag rest on
 * the same test.
 */
#include "startup/startup_failure.hpp"

#include "db/snapshot_names.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace palisor::startup {

using Kind = StartupFailure::Kind;

namespace {

// "the folder A", "the folders A and B", "the folders A, B and C".
std::string folders_text(const std::vector<std::filesystem::path>& folders) {
  // The list must not be empty, or the text would end after "the folders "; still_ending_message
  // handles that case before it calls this.
  std::string text = folders.size() == 1 ? "the folder " : "the folders ";
  for (std::size_t index = 0; index < folders.size(); ++index) {
    // With three folders, index 1 gets ", " because 2 is not the size, and index 2 gets " and "
    // because 3 is.
    if (index > 0) text += index + 1 == folders.size() ? " and " : ", ";
    text += db::path_display_text(folders[index]);
  }
  return text;
}

std::string still_ending_message(const std::vector<std::filesystem::path>& folders) {
  constexpr std::string_view kNoSecondCopy =
      "A second copy is not opened while it ends, because two copies sharing one database can lose your records.";
  // An empty list means that the folders are not known. setup_app passes one when the earlier copy
  // told this launch it was ending but no note was found, so this text names nothing to reconnect.
  if (folders.empty()) {
    return fmt::format(
        "Palisor can't open yet: an earlier Palisor is still ending on this computer. {} Wait a moment and open "
        "Palisor again; if it does not end, restarting the computer ends it.",
        kNoSecondCopy);
  }
  return fmt::format(
      "Palisor can't open yet: an earlier Palisor is still ending on this computer. It is waiting for {} to answer, "
      "which may be on a drive or a network folder that was disconnected. {} Reconnect it or wait for it, then open "
      "Palisor again; if it never answers, restarting the computer ends the earlier Palisor.",
      folders_text(folders), kNoSecondCopy);
}

}  // namespace

// Fields other than the kind and the detail keep their defaults; a factory that needs more sets
// them on the result.
StartupFailure StartupFailure::with(Kind kind, std::string detail) {
  StartupFailure failure;
  failure.kind = kind;
  failure.detail = std::move(detail);
  return failure;
}

// The detail stays empty: the text after "Details:" is made later from the error and the path, and
// restore_may_help_for needs the error itself to read its code.
StartupFailure StartupFailure::open_live(db::DbError error, std::filesystem::path path) {
  StartupFailure failure = with(Kind::OpenLive, {});
  failure.open_error = std::move(error);
  failure.database_path = std::move(path);
  return failure;
}

// Shares its kind with another_instance(), so the page gets the code "anotherInstance" for both;
// still_ending is what changes the title and the message.
StartupFailure StartupFailure::earlier_copy_ending(std::vector<std::filesystem::path> folders) {
  StartupFailure failure = with(Kind::AnotherInstance, {});
  failure.still_ending = true;
  failure.waited_folders = std::move(folders);
  return failure;
}

// Both arguments are plain strings, so a swap would compile and make the message tell the user to
// open the older version.
StartupFailure StartupFailure::newer_data(std::string marker_version, std::string program_version) {
  StartupFailure failure = with(Kind::NewerData, std::move(marker_version));
  failure.second_detail = std::move(program_version);
  return failure;
}

std::string_view startup_failure_code(const StartupFailure& failure) {
  switch (failure.kind) {
    case Kind::DataDir: return "dataDir";
    case Kind::AnotherInstance: return "anotherInstance";
    case Kind::OpenLive: return "openLive";
    case Kind::Migration: return "migration";
    case Kind::AlertPublication: return "alertPublication";
    case Kind::Demo: return "demo";
    case Kind::Locked: return "locked";
    case Kind::KeyStore: return "keyStore";
    case Kind::Unencrypted: return "unencrypted";
    case Kind::NewerData: return "newerData";
    case Kind::VersionMarker: return "versionMarker";
  }
  // Reached only by a value outside the enumerators, since each of them returns above. Without a
  // default label, a compiler that warns about unhandled enumerators can point out a new kind that
  // has no code.
  return "dataDir";
}

std::string_view startup_failure_title(const StartupFailure& failure) {
  switch (failure.kind) {
    case Kind::AnotherInstance:
      return failure.still_ending ? "An earlier Palisor is still ending" : "Palisor is already running";
    case Kind::Migration: return "Palisor couldn't complete a data upgrade";
    case Kind::Locked: return "Palisor can't unlock your records";
    case Kind::KeyStore: return "Palisor can't reach this computer's keychain";
    case Kind::Unencrypted: return "This database is not encrypted";
    case Kind::NewerData: return "Open the newest copy of Palisor";
    case Kind::VersionMarker: return "Palisor can't open your records";
    case Kind::DataDir:
    case Kind::OpenLive:
    case Kind::AlertPublication:
    case Kind::Demo: return "Palisor can't start";
  }
  return "Palisor can't start";
}

bool restore_may_help_for(const StartupFailure& failure) {
  if (failure.kind == Kind::Locked) return true;
  // The error is tested here because the next line dereferences it, and a failure that did not
  // come from open_live may hold none.
  if (failure.kind != Kind::OpenLive || !failure.open_error) return false;
  const db::DbError& error = *failure.open_error;
  const bool file_failure = error.kind == db::DbError::Kind::Open || error.kind == db::DbError::Kind::Configure ||
                            error.kind == db::DbError::Kind::Unlock;
  const int code = error.sqlite_primary_code();
  // Both halves must hold. An Open error with SQLITE_CANTOPEN is a file failure but answers false,
  // since a backup does not cure a file that cannot be reached; the same kind with SQLITE_NOTADB
  // answers true.
  return file_failure && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB);
}

std::string startup_failure_message(const StartupFailure& failure) {
  switch (failure.kind) {
    case Kind::DataDir:
      return fmt::format("Palisor could not find its data folder on this computer. {}", failure.detail);
    case Kind::AnotherInstance:
      if (failure.still_ending) return still_ending_message(failure.waited_folders);
      return "Palisor is already running on this computer. Switch to the window that is already open — a second "
             "copy is not opened because two copies sharing one database can lose your records.";
    case Kind::OpenLive: {
      // Tested before the general text, because that one advises trying again, which does not help
      // a damaged file or a wrong key. Only this branch of the kind offers a restore.
      if (restore_may_help_for(failure)) {
        return "Palisor can't open your records. The file may be damaged, or it may have been copied from a "
               "different computer, whose key this one does not have. Your file has not been changed. You can "
               "restore from a backup, or quit and contact support.";
      }
      // Without an error the details are empty and the sentence ends after "Details:", instead of
      // an empty optional being dereferenced.
      const std::string details =
          failure.open_error ? db::wrap_open_error(*failure.open_error, failure.database_path) : std::string();
      return fmt::format(
          "Palisor can't open your records. Your file has not been changed. Check that the folder is not read-only "
          "and that no other program is using the file, then try again. Details: {}",
          details);
    }
    case Kind::Migration: return failure.detail;
    case Kind::AlertPublication:
      return fmt::format(
          "Palisor cannot start safely because the migration data-loss alert was not durably published. {}",
          failure.detail);
    case Kind::Demo: return fmt::format("Failed to open the demo database. {}", failure.detail);
    case Kind::Locked:
      return "Palisor's key for your records is not in this computer's keychain. This happens when the login "
             "password was reset by an administrator, or when the keychain was replaced. Your file has not been "
             "changed, but it cannot be opened without the key, and neither can Palisor's automatic backups on this "
             "computer. You can restore a backup that was saved with a passphrase, or quit and contact support.";
    case Kind::KeyStore:
      return fmt::format(
          "Palisor could not read or save its key in this computer's keychain, so it cannot open or create your "
          "records safely. Nothing has been changed. Quit and open Palisor again. Details: {}",
          failure.detail);
    case Kind::Unencrypted:
      return "This database was created by a version of Palisor that did not encrypt its records. Palisor will not "
             "open it. Contact support for help converting it safely.";
    case Kind::NewerData:
      // The arguments are numbered because the marker's version appears twice. With marker 1.1.0
      // and program 1.0.4, the text says the data was last opened in 1.1.0, that 1.0.4 cannot open
      // it, and asks for 1.1.0 or later.
      return fmt::format(
          "Your data was last opened in Palisor {0}, so this version ({1}) cannot open it. Quit and open the newest "
          "copy of Palisor, version {0} or later.",
          failure.detail, failure.second_detail);
    case Kind::VersionMarker:
      return fmt::format(
          "Palisor can't read or save the version information it needs to open your records safely. Your records "
          "have not been changed. Details: {}",
          failure.detail);
  }
  return failure.detail;
}

OrderedJson startup_failure_payload(const StartupFailure& failure, std::string_view snapshots_dir) {
  OrderedJson record = OrderedJson::object();
  record["kind"] = std::string(startup_failure_code(failure));
  record["title"] = std::string(startup_failure_title(failure));
  record["message"] = startup_failure_message(failure);
  record["restoreMayHelp"] = restore_may_help_for(failure);
  record["snapshotsDir"] = std::string(snapshots_dir);
  return record;
}

}  // namespace palisor::startup
