// A passphrase backup and a snapshot export whose re-key fails inside the database engine: the
// engine's journal or page writes to the copy fail (a full disk, a failing one) and the engine
// rolls the re-key back without saying so. The command answers the failure, the user's earlier
// file of the destination's name keeps its content and nothing is left beside it.
#include "backup/commands.hpp"
#include "backup/copy_file_errors.hpp"
#include "backup/snapshot_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <cerrno>

#include "held_engine_writes.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRekeyPassphrase = "a passphrase long enough";
constexpr const char* kRekeySnapshotName = "manual-20240102T030405Z.db";
constexpr std::int64_t kRekeyPageSize = 4096;

std::string rekey_file_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FailedRekeyTest : public ::testing::Test {
 protected:
  FailedRekeyTest() : dbs_(KeyedDatabases::Schema::Latest) {
    dbs_.exec(false, "INSERT INTO students (id, name) VALUES ('s1', 'Ada'), ('s2', 'Zoë');");
    dbs_.exec(false, "PRAGMA wal_checkpoint(TRUNCATE);");
    const stdfs::path snapshots = data_home_ / "com.palisor.app" / "snapshots";
    stdfs::create_directories(snapshots);
    stdfs::copy_file(dbs_.main_path(), snapshots / kRekeySnapshotName);
  }

  IoPorts io() {
    const std::string base = data_home_.path().string();
    return IoPorts{fs::real_fs(), clock::system_clock(), [base](std::string_view name) -> std::optional<std::string> {
                     if (name == "XDG_DATA_HOME") return base;
                     return std::nullopt;
                   }};
  }

  KeyedDatabases dbs_;
  TempDir data_home_;
  TempDir out_;
};

TEST_F(FailedRekeyTest, AReKeyWhoseWritesFailIsAnsweredAsAFailureAndLeavesTheUsersFile) {
  const stdfs::path destination = out_ / "backup.db";
  // Room for the switch to a single file (its journal and its rewrite of page 1), not for the
  // re-key, which journals and rewrites every page.
  ASSERT_GT(static_cast<std::int64_t>(stdfs::file_size(dbs_.main_path())), 8 * kRekeyPageSize);
  struct Fault {
    const char* what;
    const char* suffix;
    std::int64_t room;
    int result_code;
    std::function<std::string(const std::string& folder)> words;  // what the answer says of the cause
  };
  const std::vector<Fault> faults = {
      {"the journal fills the disk", "-journal", 4 * kRekeyPageSize, SQLITE_FULL,
       [](const std::string& folder) {
         return "there is no room left in " + folder +
                " (No space left on device (os error 28)). Encrypting the copy needs about as much free space again "
                "as the copy itself: free some space there or choose another folder.";
       }},
      // The first two pages reach the copy keyed with the passphrase, the third fails.
      {"a page of the copy cannot be written", ".tmp", 2 * kRekeyPageSize, SQLITE_IOERR_WRITE,
       [](const std::string& folder) {
         return "the disk holding " + folder + " reported an error (disk I/O error). Check the disk or choose another folder.";
       }},
  };
  struct Command {
    const char* name;
    const char* failure_start;
    shell::Json args;
  };
  const std::vector<Command> commands = {
      {"backup_database", "Failed to copy database: Cannot encrypt the copy with the passphrase: ",
       {{"path", destination.string()}, {"passphrase", kRekeyPassphrase}}},
      {"export_snapshot", "Failed to export snapshot: Cannot encrypt the copy with the passphrase: ",
       {{"fileName", kRekeySnapshotName}, {"destPath", destination.string()}, {"passphrase", kRekeyPassphrase}}},
  };
  CommandHarness harness(backup::backup_commands(io()), dbs_.state());
  for (const Fault& fault : faults) {
    for (const Command& command : commands) {
      SCOPED_TRACE(::testing::Message() << command.name << ", " << fault.what);
      std::ofstream(destination, std::ios::binary | std::ios::trunc) << "the previous backup";
      shell::CallAnswer answer;
      {
        FailingEngineWrites failing("backup.db.", fault.suffix, fault.room, fault.result_code);
        answer = harness.call(command.name, command.args);
        EXPECT_GT(failing.failed_writes(), 0);
      }
      ASSERT_FALSE(answer.ok);
      const std::string text = answer.value.get<std::string>();
      EXPECT_THAT(text, StartsWith(command.failure_start));
      EXPECT_THAT(text, HasSubstr(fault.words(out_.path().string()))) << text;
      EXPECT_EQ(rekey_file_text(destination), "the previous backup");
      EXPECT_THAT(testing::sorted_file_names(out_.path()), ElementsAre("backup.db"));
    }
  }
}


// An export into a real file system too small for the re-key's journal: a tmpfs with room for
// the copy and a little more, mounted in a mount namespace of a child of its own (root only).
TEST_F(FailedRekeyTest, AReKeyIntoAFolderTooSmallForItsJournalSaysThereIsNoRoom) {
  // Pages enough that the journal, which holds every page, is far larger than the room left.
  dbs_.exec(false, "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 200) "
                   "INSERT INTO students (id, name, notes) SELECT 'n' || v, 'Name', printf('%.4000c', 'x') FROM n;");
  dbs_.exec(false, "PRAGMA wal_checkpoint(TRUNCATE);");
  const stdfs::path snapshot = data_home_ / "com.palisor.app" / "snapshots" / kRekeySnapshotName;
  stdfs::remove(snapshot);
  stdfs::copy_file(dbs_.main_path(), snapshot);
  const std::uintmax_t copy_size = stdfs::file_size(snapshot);
  ASSERT_GT(copy_size, std::uintmax_t{512} << 10);
  const stdfs::path small = out_ / "small";
  stdfs::create_directories(small);
  const stdfs::path report = out_ / "report.txt";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string size = "size=" + std::to_string(copy_size + (64 << 10));
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::_exit(77);
    }
    std::ofstream(small / "backup.db", std::ios::binary) << "the previous backup";
    std::string name = kRekeySnapshotName;
    std::string path = (small / "backup.db").string();
    std::string passphrase = kRekeyPassphrase;
    const auto answer = backup::export_snapshot(io(), name, path, passphrase);
    std::ofstream out(report, std::ios::binary);
    out << (answer ? std::string("ok") : answer.error()) << "\n" << rekey_file_text(small / "backup.db") << "\n";
    for (const std::string& left : testing::sorted_file_names(small)) out << left << ",";
    out.close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a tmpfs needs root: the engine-level fault above covers the words";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(rekey_file_text(report));
  std::string message, content, left;
  std::getline(lines, message);
  std::getline(lines, content);
  std::getline(lines, left);
  EXPECT_EQ(message, "Failed to export snapshot: Cannot encrypt the copy with the passphrase: there is no room left in " +
                         small.string() +
                         " (No space left on device (os error 28)). Encrypting the copy needs about as much free space "
                         "again as the copy itself: free some space there or choose another folder.");
  EXPECT_EQ(content, "the previous backup");
  EXPECT_EQ(left, "backup.db,");
}

// Each kind of failure the engine meets on the copy's files, in the user's words.
TEST(CopyFailureWordsTest, EachCauseIsSaidInTheUsersWordsWithTheFolder) {
  const std::string room = "there is no room left in /media/stick (";
  const std::string read_only = "/media/stick cannot be written to (";
  const std::string disk = "the disk holding /media/stick reported an error (";
  struct Case {
    int result_code;
    int error_number;
    std::string starts;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {SQLITE_FULL, 0, room, "No space left on device (os error 28)"},
      {SQLITE_IOERR_WRITE, ENOSPC, room, "No space left on device (os error 28)"},
      {SQLITE_IOERR_WRITE, EDQUOT, room, "Disk quota exceeded (os error 122)"},
      {SQLITE_CANTOPEN, ENOSPC, room, "No space left on device (os error 28)"},
      {SQLITE_CANTOPEN, EROFS, read_only, "Read-only file system (os error 30)"},
      {SQLITE_IOERR_WRITE, EROFS, read_only, "Read-only file system (os error 30)"},
      {SQLITE_CANTOPEN, EACCES, read_only, "Permission denied (os error 13)"},
      {SQLITE_READONLY, 0, read_only, "Read-only file system (os error 30)"},
      {SQLITE_IOERR_WRITE, EIO, disk, "Input/output error (os error 5)"},
      {SQLITE_IOERR_FSYNC, 0, disk, "disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.result_code << "/" << c.error_number);
    const auto words = backup::copy_failure_words(backup::CopyFileFailure{c.result_code, c.error_number}, "/media/stick");
    ASSERT_TRUE(words.has_value());
    EXPECT_THAT(*words, StartsWith(c.starts + c.cause + ")"));
  }
  EXPECT_FALSE(backup::copy_failure_words(backup::CopyFileFailure{SQLITE_NOMEM, 0}, "/media/stick"));
}

}  // namespace
}  // namespace palisor::testing
