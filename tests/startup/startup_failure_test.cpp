// The start-up failures: each kind's code, title and message with its details, whether a restore
// may help (a missing key, a main database that is damaged or not a database under this key), and
// the record the recovery page reads.
#include "startup/startup_failure.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace palisor::startup {
namespace {

// Fixes the kind and text so a caller varies only the SQLite code. Both tests pass SQLITE_NOTADB,
// the code SQLite gives when a file cannot be read as a database under the key in use.
db::DbError unlock_error(int code) { return db::DbError{db::DbError::Kind::Unlock, "file is not a database", code}; }

// One row of the table: a failure and what the four accessor functions must return for it. Rows
// are brace-initialised by position, so a reordered or inserted field shifts the values in every
// row.
struct Case {
  StartupFailure failure;
  std::string code;
  std::string title;
  std::string message;
  // True in three rows: open_live with SQLITE_NOTADB, open_live with SQLITE_CORRUPT, and locked.
  // The other open_live rows expect false, because restoring a backup does not cure a busy file or
  // a folder that cannot be written.
  bool restore_may_help;
};

TEST(StartupFailureTest, EveryKindHasItsCodeTitleMessageAndRestoreRule) {
  // Shared by the NOTADB and CORRUPT rows. The text ends without details, so neither the SQLite
  // message nor the path given to open_live may show up in it.
  const std::string damaged =
      "Palisor can't open your records. The file may be damaged, or it may have been copied from a different "
      "computer, whose key this one does not have. Your file has not been changed. You can restore from a backup, or "
      "quit and contact support.";
  // Ends in "Details: " so that each row can append the sentence built from the DbError. Unlock
  // adds "Failed to unlock database: ", Open adds "Failed to open database at /d/palisor.db: " and
  // CreateDir adds "Failed to create database directory: ", each followed by the error's own text.
  // Only the Open form names the path.
  const std::string check_folder =
      "Palisor can't open your records. Your file has not been changed. Check that the folder is not read-only and "
      "that no other program is using the file, then try again. Details: ";
  // The open_live rows show that the SQLite code, not the error kind, picks the message. Kind Open
  // with SQLITE_CORRUPT expects the damaged text and true, while kind Open with SQLITE_CANTOPEN
  // expects the folder advice and false; Unlock splits the same way between NOTADB and BUSY. The
  // migration row expects its text back untouched, line break included, whereas data_dir,
  // alert_publication and demo put a fixed sentence before the detail. A new kind of failure needs
  // its own row here, since nothing in the loop notices one that is absent.
  const std::vector<Case> cases = {
      {StartupFailure::data_dir("Could not resolve system data directory"), "dataDir", "Palisor can't start",
       "Palisor could not find its data folder on this computer. Could not resolve system data directory", false},
      {StartupFailure::another_instance(), "anotherInstance", "Palisor is already running",
       "Palisor is already running on this computer. Switch to the window that is already open — a second copy is "
       "not opened because two copies sharing one database can lose your records.",
       false},
      {StartupFailure::open_live(unlock_error(SQLITE_NOTADB), "/d/palisor.db"), "openLive", "Palisor can't start",
       damaged, true},
      {StartupFailure::open_live(db::DbError{db::DbError::Kind::Open, "disk I/O error", SQLITE_CORRUPT},
                                 "/d/palisor.db"),
       "openLive", "Palisor can't start", damaged, true},
      {StartupFailure::open_live(db::DbError{db::DbError::Kind::Unlock, "database is locked", SQLITE_BUSY},
                                 "/d/palisor.db"),
       "openLive", "Palisor can't start", check_folder + "Failed to unlock database: database is locked", false},
      {StartupFailure::open_live(db::DbError{db::DbError::Kind::Open, "unable to open database file", SQLITE_CANTOPEN},
                                 "/d/palisor.db"),
       "openLive", "Palisor can't start",
       check_folder + "Failed to open database at /d/palisor.db: unable to open database file", false},
      {StartupFailure::open_live(db::DbError{db::DbError::Kind::CreateDir, "Permission denied", 0}, "/d/palisor.db"),
       "openLive", "Palisor can't start", check_folder + "Failed to create database directory: Permission denied",
       false},
      {StartupFailure::migration("Your data is safe.\nCall us."), "migration",
       "Palisor couldn't complete a data upgrade", "Your data is safe.\nCall us.", false},
      {StartupFailure::alert_publication("disk full"), "alertPublication", "Palisor can't start",
       "Palisor cannot start safely because the migration data-loss alert was not durably published. disk full",
       false},
      {StartupFailure::demo("no space"), "demo", "Palisor can't start", "Failed to open the demo database. no space",
       false},
      {StartupFailure::locked(), "locked", "Palisor can't unlock your records",
       "Palisor's key for your records is not in this computer's keychain. This happens when the login password was "
       "reset by an administrator, or when the keychain was replaced. Your file has not been changed, but it cannot "
       "be opened without the key, and neither can Palisor's automatic backups on this computer. You can restore a "
       "backup that was saved with a passphrase, or quit and contact support.",
       true},
      {StartupFailure::key_store("bus gone"), "keyStore", "Palisor can't reach this computer's keychain",
       "Palisor could not read or save its key in this computer's keychain, so it cannot open or create your "
       "records safely. Nothing has been changed. Quit and open Palisor again. Details: bus gone",
       false},
      {StartupFailure::unencrypted(), "unencrypted", "This database is not encrypted",
       "This database was created by a version of Palisor that did not encrypt its records. Palisor will not open "
       "it. Contact support for help converting it safely.",
       false},
      {StartupFailure::newer_data("1.2.0", "1.0.4"), "newerData", "Open the newest copy of Palisor",
       "Your data was last opened in Palisor 1.2.0, so this version (1.0.4) cannot open it. Quit and open the newest "
       "copy of Palisor, version 1.2.0 or later.",
       false},
      {StartupFailure::version_marker("/d/last-opened-by.json is not a version record"), "versionMarker",
       "Palisor can't open your records",
       "Palisor can't read or save the version information it needs to open your records safely. Your records have "
       "not been changed. Details: /d/last-opened-by.json is not a version record",
       false},
  };
  // EXPECT rather than ASSERT lets the remaining checks and rows run after a mismatch, so one run
  // reports every row that differs.
  for (const Case& c : cases) {
    // The code alone would not identify a row, as five of them share "openLive"; adding the
    // expected message does.
    SCOPED_TRACE(c.code + ": " + c.message);
    EXPECT_EQ(startup_failure_code(c.failure), c.code);
    EXPECT_EQ(startup_failure_title(c.failure), c.title);
    EXPECT_EQ(startup_failure_message(c.failure), c.message);
    EXPECT_EQ(restore_may_help_for(c.failure), c.restore_may_help);
  }
}

// Compares the serialised text instead of parsed values, so a changed member order, an added
// member or extra whitespace fails the test even when the data is equal.
TEST(StartupFailureTest, TheRecoveryRecordKeepsItsMemberOrder) {
  // The second argument is the snapshots folder, which comes out unchanged as the last member,
  // "snapshotsDir".
  const OrderedJson record =
      startup_failure_payload(StartupFailure::open_live(unlock_error(SQLITE_NOTADB), "/d/palisor.db"), "/d/snapshots");
  // The message is pasted between raw string pieces without JSON escaping. That works because the
  // damaged text has no double quote, backslash or line break; a failure such as the migration
  // row, with its "\n", would need escaping here first. Taking the message from
  // startup_failure_message keeps this test about layout, as the wording is already pinned by the
  // table above.
  EXPECT_EQ(write_json(record),
            R"({"kind":"openLive","title":"Palisor can't start","message":")" +
                startup_failure_message(StartupFailure::open_live(unlock_error(SQLITE_NOTADB), "/d/palisor.db")) +
                R"(","restoreMayHelp":true,"snapshotsDir":"/d/snapshots"})");
}

}  // namespace
}  // namespace palisor::startup
