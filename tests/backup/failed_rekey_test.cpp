// A passphrase backup and a snapshot export whose re-key fails inside the database engine: the
// engine's journal or page writes to the copy fail (a full disk, a failing one) and the engine
// rolls the re-key back without saying so. The command answers the failure, the user's earlier
// file of the destination's name keeps its content and nothing is left beside it.
#include "backup/commands.hpp"
#include "backup/snapshot_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "held_engine_writes.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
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

std::vector<std::string> rekey_folder_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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
  };
  const std::vector<Fault> faults = {
      {"the journal fills the disk", "-journal", 4 * kRekeyPageSize, SQLITE_FULL},
      // The first two pages reach the copy keyed with the passphrase, the third fails.
      {"a page of the copy cannot be written", ".tmp", 2 * kRekeyPageSize, SQLITE_IOERR_WRITE},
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
      EXPECT_THAT(answer.value.get<std::string>(), StartsWith(command.failure_start));
      EXPECT_EQ(rekey_file_text(destination), "the previous backup");
      EXPECT_THAT(rekey_folder_names(out_.path()), ElementsAre("backup.db"));
    }
  }
}

}  // namespace
}  // namespace palisor::testing
