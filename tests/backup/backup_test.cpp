// backup_database through the dispatcher: the file opens with its passphrase in an independent
// SQLCipher reader, the passphrase rules, the live-database and destination refusals, and every
// write step failing by injection without touching an existing destination.
#include "backup/commands.hpp"
#include "backup/passphrase.hpp"
#include "backup/passphrase_copy.hpp"
#include "db/custody.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "restore/pending_restore.hpp"
#include "restore/preview.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "ended_process.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A quote and letters outside ASCII: nothing of it may reach SQL text.
const std::string kPassphrase = "it's Grüße, Łódź & 東京!";

// A file that cannot be opened reads as an empty string, so comparing the result with a non-empty
// text also catches a destination that has disappeared.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held, so a test can put a destination back to a known text before
// each round.
void spit(const stdfs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sorted, because a directory iterator gives its entries in no set order. Folders and links are
// listed by name like files, and nothing below the first level is.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the independent SQLCipher reader (linked with SQLCipher alone); answers its output lines,
// or one "exit N" line when it failed.
std::vector<std::string> probe(const stdfs::path& database, const std::string& passphrase, const std::string& sql,
                               const stdfs::path& scratch) {
  // The check is an EXPECT because an ASSERT cannot return from a function with a value. Without
  // the variable the command names a program at the root, and its failure comes back as an "exit"
  // line.
  const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
  EXPECT_NE(bin, nullptr);
  // The passphrase goes to the reader in a file, since the quote in kPassphrase would end a quoted
  // argument of the shell. The scratch folder has to be another than the one whose names a test
  // compares.
  const stdfs::path pass_file = scratch / "passphrase";
  spit(pass_file, passphrase);
  // The SQL stands in double quotes so that its own single quotes reach the reader unchanged. A
  // double quote, a dollar sign, a backquote or a backslash in it would be taken by the shell, as
  // would a single quote in one of the paths.
  const std::string command = fmt::format("'{}/sqlcipher_probe' '{}' '{}' \"{}\" 2>/dev/null", bin ? bin : "",
                                          database.string(), pass_file.string(), sql);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  char buffer[4096];
  std::string all;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) all += buffer;
  // This is a wait status and not the exit code: on Linux a reader that ends with 1 gives "exit
  // 256". Tests therefore match only the start of that line.
  const int status = ::pclose(pipe);
  stdfs::remove(pass_file);
  std::stringstream s(all);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  if (status != 0) return {fmt::format("exit {}", status)};
  return lines;
}

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : dbs_(KeyedDatabases::Schema::Latest) {
    // Two students and three sessions: the counts that the reader and the restore preview are
    // expected to find in the copy. The name outside ASCII shows that text comes through
    // unchanged.
    dbs_.exec(false,
              "INSERT INTO students (id, name) VALUES ('s1', 'Ada'), ('s2', 'Zoë');"
              "INSERT INTO sessions (id, student_id, student_name, date, method) VALUES"
              " ('x1', 's1', 'Ada', '2024-01-02', 'ABC'), ('x2', 's1', 'Ada', '2024-01-03', 'FREQUENCY'),"
              " ('x3', 's2', 'Zoë', '2024-01-04', 'ABC');");
  }

  // The base path is copied into the lookup, and each name but XDG_DATA_HOME is answered as unset,
  // so this lookup passes on nothing from the environment of the machine that runs the tests.
  IoPorts io() {
    const std::string base = data_home_.path().string();
    return IoPorts{faults_, clock_, [base](std::string_view name) -> std::optional<std::string> {
                     if (name == "XDG_DATA_HOME") return base;
                     return std::nullopt;
                   }};
  }

  // Every call of a test on one harness, as in the program: the end of a runtime is the program's
  // stop, which closes the database's backup turns for good.
  shell::CallAnswer backup(const stdfs::path& path, const std::string& passphrase) {
    if (!harness_) harness_.emplace(backup::backup_commands(io()), dbs_.state());
    return harness_->call("backup_database", {{"path", path.string()}, {"passphrase", passphrase}});
  }

  KeyedDatabases dbs_;
  TempDir data_home_;  // XDG_DATA_HOME: the application data folder is data_home/com.palisor.app
  TempDir out_;
  clock::ManualClock clock_;
  fs::FaultyFs faults_;
  // Declared last and so destroyed first: the harness ends while the database, the folders, the
  // clock and the faults it was made with still exist.
  std::optional<CommandHarness> harness_;  // made at the first call, with io()
};

TEST_F(BackupTest, BackupOpensWithItsPassphraseInAnIndependentReaderAndHoldsTheSameRows) {
  const stdfs::path destination = out_ / "backup.palisor";
  const shell::CallAnswer answer = backup(destination, kPassphrase);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_THAT(names_in(out_.path()), ElementsAre("backup.palisor"));  // no temporary file or journal left
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  TempDir scratch;
  // The inner query orders the students before group_concat joins them, so the text has one
  // possible form. The reader prints its journal mode first, then the row with its columns parted
  // by a bar: names, 3 sessions, schema version 57. The version comes from a database made with
  // Schema::Latest, so a newer schema changes this number and the one in the preview's contents
  // below.
  EXPECT_THAT(probe(destination, kPassphrase,
                    "SELECT (SELECT group_concat(id || ':' || name, ',') FROM (SELECT * FROM students ORDER BY id)),"
                    " (SELECT COUNT(*) FROM sessions), (SELECT MAX(version) FROM schema_version)",
                    scratch.path()),
              ElementsAre("journal_mode=delete", "s1:Ada,s2:Zoë|3|57"));
  // Differs from the right passphrase in its last character alone, so a key made from only a part
  // of the text would be noticed here.
  EXPECT_THAT(probe(destination, "it's Grüße, Łódź & 東京?", "SELECT 1", scratch.path()), ElementsAre(StartsWith("exit")));

  // The preview refuses this computer's key and a wrong passphrase, and opens with the right one.
  auto preview = restore::preview_restore_file(dbs_.main_path(), destination);
  // The refusal is also the way on: its error carries a token that stands for the chosen file, and
  // the unlock calls below take that token instead of a path.
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error().kind, "passphraseRequired");
  ASSERT_TRUE(preview.error().token.has_value());
  const std::string token = *preview.error().token;
  // A wrong passphrase must not use up the token, since the next call opens the file with the same
  // one.
  auto wrong = restore::unlock_restore_with_passphrase(token, db::SecretText("not the passphrase at all"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, "cannotOpen");
  auto right = restore::unlock_restore_with_passphrase(token, db::SecretText(kPassphrase));
  ASSERT_TRUE(right.has_value()) << right.error().message;
  EXPECT_EQ(right->contents, (snapshots::BackupContents{2, 3, 57}));
  EXPECT_EQ(right->token, token);
  // A successful unlock leaves the restore pending under its token, so the test cancels it at the
  // end.
  EXPECT_TRUE(restore::cancel_pending_restore(token).has_value());
}

TEST_F(BackupTest, PassphraseRules) {
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  // The limit counts characters and not bytes: eleven times é is 22 bytes in UTF-8 and would pass
  // a count of bytes. The case with spaces is 1 + 10 + 1 = 12 characters, and trimming would leave
  // 10 and refuse it.
  const std::vector<Case> cases = {
      {"abcdefghijk", false},                    // 11
      {"ééééééééééé", false},                    // 11 characters, 22 bytes
      {"éééééééééééé", true},                    // 12 characters outside ASCII
      {" abcdefghij ", true},                    // spaces count
      {"abcdefghijkl", true},
  };
  for (const Case& c : cases) {
    // A copy, because check_passphrase empties the string it is given, whether it accepts it or
    // not, and the failure message still needs the case's own text.
    std::string argument = c.passphrase;
    auto checked = backup::check_passphrase(argument);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.passphrase;
    if (!checked) {
      EXPECT_EQ(checked.error(), "Use a passphrase of at least 12 characters.");
    }
    EXPECT_TRUE(argument.empty());
  }

  // A null character is refused through the dispatcher, with its own text; nothing is written.
  const shell::CallAnswer answer = backup(out_ / "backup.db", std::string("abcdef\0ghijklmn", 15));
  // The length 15 given to the string (6 letters, the null, 8 letters) keeps the part after the
  // null. Without it the string would end after 6 letters and be refused as too short, which is
  // another rule.
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "A passphrase cannot contain the null character (U+0000). Choose a different passphrase.");
  EXPECT_TRUE(names_in(out_.path()).empty());
}

TEST_F(BackupTest, RefusalsWriteNothing) {
  stdfs::create_directory(out_ / "folder");
  const std::string outside_text =
      "That folder is where Palisor keeps its own records and backups. Choose a different folder.";
  stdfs::create_directories(data_home_ / "com.palisor.app");
  // A link whose own path lies outside the data folder while its target is that folder, so a check
  // of the path's text alone would let the write through.
  stdfs::create_directory_symlink(data_home_ / "com.palisor.app", out_ / "into-data");

  EXPECT_EQ(backup(out_ / "folder", kPassphrase).value,
            "Failed to copy database: The destination exists and is not a regular file. Choose a different file name.");
  EXPECT_EQ(backup(out_ / "into-data" / "backup.db", kPassphrase).value, outside_text);
  EXPECT_EQ(backup(dbs_.main_path(), kPassphrase).value,
            "That is the database Palisor is using right now. Choose a different file or folder for the backup.");
  EXPECT_EQ(backup(out_ / "b.db", "short").value, "Use a passphrase of at least 12 characters.");
  // Only the two entries made above are there, so no refused call left a file. The next line looks
  // at the link's target as well.
  EXPECT_THAT(names_in(out_.path()), ElementsAre("folder", "into-data"));
  EXPECT_TRUE(names_in(data_home_ / "com.palisor.app").empty());

  // Comes last because the reason stays set on the shared state. The path and the passphrase are
  // valid here, so the refusal can come only from the state, and its reason is the whole answer,
  // with no prefix.
  dbs_.state()->set_unavailability_reason("The database is closed for a restore.");
  EXPECT_EQ(backup(out_ / "b.db", kPassphrase).value, "The database is closed for a restore.");
}

// Every step of the pipeline failing by injection: the old destination survives and nothing is
// left beside it.
TEST_F(BackupTest, AFailedStepLeavesTheExistingDestinationAndNoTemporaryFile) {
  const stdfs::path destination = out_ / "backup.db";
  struct Case {
    fs::Fault fault;
    // Only the start is compared, because some messages go on with a part that varies, such as the
    // temporary file's name after "backup.db.".
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{fs::FsOp::OpenAt, "*.tmp", EIO}, "Failed to copy database: Cannot write to " + (out_ / "backup.db.").string()},
      {{fs::FsOp::OpenAt, "*.tmp", EEXIST}, "Failed to copy database: Could not create a temporary file next to the destination."},
      {{fs::FsOp::ReadAt, "*palisor.db", EIO}, "Failed to copy database: Failed to write the copy: "},
      {{fs::FsOp::Write, "*.tmp", ENOSPC}, "Failed to copy database: Failed to write the copy: "},
      {{fs::FsOp::SyncFile, "*.tmp", EIO}, "Failed to copy database: Failed to flush the copy to disk: "},
      {{fs::FsOp::SyncFile, "*.tmp", EIO, 1}, "Failed to copy database: Failed to flush the copy to disk: "},
      {{fs::FsOp::RenameAt, "*.tmp", EIO}, "Failed to copy database: Failed to save the copy: "},
      {{fs::FsOp::OpenFolder, "*", ENOENT}, "Failed to copy database: Cannot open the destination folder: "},
  };
  for (const Case& c : cases) {
    spit(destination, "the previous backup");
    // The harness lives through all the rounds and keeps the ports of its first call, so the
    // faults are changed in place. Clearing first leaves one fault armed in each round.
    faults_.clear();
    faults_.inject(c.fault);
    const shell::CallAnswer answer = backup(destination, kPassphrase);
    ASSERT_FALSE(answer.ok) << fs::op_name(c.fault.op);
    EXPECT_THAT(answer.value.get<std::string>(), StartsWith(c.message_start)) << fs::op_name(c.fault.op);
    EXPECT_EQ(slurp(destination), "the previous backup") << fs::op_name(c.fault.op);
    EXPECT_THAT(names_in(out_.path()), ElementsAre("backup.db")) << fs::op_name(c.fault.op);
  }
  // With no fault left the same harness succeeds, so none of the failed rounds kept a turn or a
  // file that blocks a later backup. The changed content also shows that the comparison in the
  // loop can tell a replaced destination.
  faults_.clear();
  ASSERT_TRUE(backup(destination, kPassphrase).ok);
  EXPECT_NE(slurp(destination), "the previous backup");
}

TEST_F(BackupTest, AnExitEndsTheCopyAndLeavesTheDestinationAndNoTemporaryFile) {
  const stdfs::path destination = out_ / "backup.db";
  spit(destination, "the previous backup");
  CommandHarness harness(backup::backup_commands(io()), dbs_.state());
  // The stop is asked before the call, so the answer does not depend on how far a copy had come.
  // The test has a harness of its own because it needs the runtime before the first call.
  harness.runtime().request_stop();
  const shell::CallAnswer answer =
      harness.call("backup_database", {{"path", destination.string()}, {"passphrase", kPassphrase}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Failed to copy database: Palisor is closing, so the copy was not finished.");
  EXPECT_EQ(slurp(destination), "the previous backup");
  EXPECT_THAT(names_in(out_.path()), ElementsAre("backup.db"));
}

// Names of the temporary shape that no record of this program gives are never its to remove: a
// backup leaves them all, whoever wrote them and whether their process runs or not.
TEST_F(BackupTest, ABackupRemovesNothingBesideTheDestinationThatItDidNotMake) {
  // The names cover an ended process, a running one (the parent of this test) and this process
  // itself, so neither a check that the process has ended nor a match with the own process id may
  // be enough to remove a file.
  const std::string dead = std::to_string(ended_process_id());
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> others = {"backup.db." + dead + ".3.tmp", "backup.db." + dead + ".3.tmp-journal",
                                           "backup.db." + own + ".999999.tmp", "backup.db." + live + ".4.tmp",
                                           "backup.db." + dead + ".0.0123456789abcdef.tmp", "backup.db.tmp"};
  for (const std::string& name : others) spit(out_ / name, "someone's");
  ASSERT_TRUE(backup(out_ / "backup.db", kPassphrase).ok);
  std::vector<std::string> expected = others;
  expected.push_back("backup.db");
  // names_in answers in sorted order, so the expected list has to be sorted too before the two are
  // compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(out_.path()), expected);
}

TEST_F(BackupTest, AFolderPathThatIsALinkCannotRedirectTheWrite) {
  // The checks passed for "out/dir"; by the time of the write it is a link into the data folder.
  stdfs::create_directories(data_home_ / "com.palisor.app");
  stdfs::create_directory_symlink(data_home_ / "com.palisor.app", out_ / "dir");
  // Called directly, because the command would refuse this path in its own checks, as it does for
  // "into-data" above, and the write step would not be reached. The records folder lies beside
  // com.palisor.app, so that folder stays empty unless the copy itself gets there.
  auto written = backup::write_passphrase_copy(dbs_.main_path(), out_ / "dir" / "backup.db",
                                               db::SecretText(kPassphrase), data_home_ / "records", faults_);
  ASSERT_FALSE(written.has_value());
  // The text comes without "Failed to copy database: ", which stands before the same message when
  // the command answers.
  EXPECT_THAT(written.error(), StartsWith("Cannot open the destination folder: "));
  EXPECT_TRUE(names_in(data_home_ / "com.palisor.app").empty());
}

}  // namespace
}  // namespace palisor::testing
