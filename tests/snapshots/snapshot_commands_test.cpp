// The snapshot commands through the dispatcher: a manual snapshot now (and its failed background
// job), the list (order, classes, damaged files left out), and the passphrase export with its
// refusals; an export through a link into the data folder changes nothing there.
#include "backup/commands.hpp"
#include "db/custody.hpp"
#include "snapshots/snapshot_commands.hpp"
#include "snapshots/validation.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyed_databases.hpp"
#include "snapshot_world.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* kSnapshotPassphrase = "a long enough passphrase";

class SnapshotCommandsTest : public ::testing::Test {
 protected:
  SnapshotCommandsTest() : harness_(commands(), world_.state()) {}

  // The snapshot commands and the passphrase export of a snapshot, which the backup area holds.
  std::vector<command::CommandSpec> commands() {
    std::vector<command::CommandSpec> list = snapshots::snapshot_commands(world_.io());
    for (auto& spec : backup::backup_commands(world_.io())) list.push_back(std::move(spec));
    return list;
  }

  shell::CallAnswer call(const std::string& command, const shell::Json& args = shell::Json::object()) {
    return harness_.call(command, args);
  }

  // A managed snapshot made through the command; answers its path.
  stdfs::path snapshot_now() {
    const shell::CallAnswer made = call("create_snapshot_now");
    EXPECT_TRUE(made.ok) << made.value.dump();
    return made.value.get<std::string>();
  }

  SnapshotWorld world_;
  CommandHarness harness_;
  TempDir out_;
};

TEST_F(SnapshotCommandsTest, CreateAndListSnapshots) {
  EXPECT_EQ(call("list_snapshots").value, shell::Json::array());

  const stdfs::path made = snapshot_now();
  EXPECT_EQ(made.parent_path(), world_.snapshots());
  const std::string stamp = made.filename().string().substr(7, 16);  // "manual-" + stamp + ".db"
  // Another snapshot at the same stamp, an older pre-migration one, a damaged one, and a stray file.
  stdfs::copy_file(made, world_.snapshots() / ("daily-" + stamp + ".db"));
  stdfs::copy_file(made, world_.snapshots() / "premigration-v12-20200101T000000Z.db");
  write_file(world_.snapshots() / "daily-20210101T000000Z.db", std::string(4096, 'x'));
  write_file(world_.snapshots() / "notes.txt", "x");

  const shell::CallAnswer listed = call("list_snapshots");
  ASSERT_TRUE(listed.ok);
  std::vector<std::string> rows;
  for (const auto& row : listed.value) rows.push_back(row["fileName"].get<std::string>() + " " + row["class"].get<std::string>());
  EXPECT_THAT(rows, ElementsAre("daily-" + stamp + ".db daily", "manual-" + stamp + ".db manual",
                                "premigration-v12-20200101T000000Z.db preMigration"));
  const shell::Json& first = listed.value[1];
  EXPECT_EQ(first.dump(), fmt::format(R"({{"class":"manual","fileName":"{}","schemaVersion":57,"sessionCount":5,)"
                                      R"("sizeBytes":{},"studentCount":3,"timestamp":"{}"}})",
                                      made.filename().string(), stdfs::file_size(made), stamp));
}

TEST_F(SnapshotCommandsTest, ASnapshotAnswersItsValidatedPathOrRemovesWhatCannotBeVerified) {
  const stdfs::path made = snapshot_now();
  EXPECT_TRUE(made.filename().string().starts_with("manual-"));
  EXPECT_TRUE(snapshots::validate_backup_file(made).has_value());

  // A database this version cannot read: written, refused by validation, removed.
  world_.exec("INSERT INTO schema_version VALUES (58)");
  const shell::CallAnswer refused = call("create_snapshot_now");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "The backup was written but could not be verified. Backup is from a newer version of Palisor (schema v58, "
            "app supports up to v57). The invalid snapshot was removed.");
  EXPECT_EQ(files_without_companions(world_.snapshots()), std::vector<std::string>{made.filename().string()});

  world_.faults().inject({fs::FsOp::CreateFolders, "*", EACCES});
  EXPECT_EQ(call("create_snapshot_now").value, "Failed to create snapshots dir: Permission denied (os error 13)");
}

TEST_F(SnapshotCommandsTest, ASnapshotJobWithoutTheDatabaseFailsAsABackgroundTask) {
  CommandHarness recovery(snapshots::snapshot_commands(world_.io()));  // no DbState registered
  const shell::CallAnswer answer = recovery.call("create_snapshot_now", shell::Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.value.get<std::string>(), StartsWith("Blocking database task failed: "));
  EXPECT_EQ(folder_names(world_.snapshots()), std::vector<std::string>{});
}

TEST_F(SnapshotCommandsTest, ExportWritesAPassphraseCopy) {
  const stdfs::path made = snapshot_now();
  const stdfs::path destination = out_ / "export.db";
  const shell::CallAnswer answer = call(
      "export_snapshot",
      {{"fileName", made.filename().string()}, {"destPath", destination.string()}, {"passphrase", kSnapshotPassphrase}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(folder_names(out_.path()), std::vector<std::string>{"export.db"});
  EXPECT_EQ(mode_of(destination), 0600u);
  EXPECT_FALSE(db::open_keyed_connection(destination, db::OpenMode::ReadOnly, db::KeySource::installed()).has_value());
  auto opened = db::open_keyed_connection(destination, db::OpenMode::ReadOnly, db::KeySource::passphrase(kSnapshotPassphrase));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(db::query_int64(opened->handle(), "SELECT COUNT(*) FROM sessions").value(), 5);
}

TEST_F(SnapshotCommandsTest, ExportRefusals) {
  const stdfs::path made = snapshot_now();
  const std::string name = made.filename().string();
  // "out/link" resolves into the data folder.
  stdfs::create_directory_symlink(world_.data_dir(), out_ / "link");
  const std::vector<std::string> data_before = folder_names(world_.data_dir());

  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"../x/" + name, (out_ / "e.db").string(), "short", "Use a passphrase of at least 12 characters."},
      {"../x/" + name, (out_ / "e.db").string(), kSnapshotPassphrase, "Invalid snapshot name."},
      {"backup.db", (out_ / "e.db").string(), kSnapshotPassphrase, "Not a managed snapshot."},
      {name, (out_ / "link" / "e.db").string(), kSnapshotPassphrase,
       "That folder is where Palisor keeps its own records and backups. Choose a different folder."},
      {"daily-20990101T000000Z.db", (out_ / "e.db").string(), kSnapshotPassphrase,
       "Failed to export snapshot: Failed to read the database: "},
  };
  for (const auto& [file_name, dest, passphrase, text] : cases) {
    const shell::CallAnswer answer =
        call("export_snapshot", {{"fileName", file_name}, {"destPath", dest}, {"passphrase", passphrase}});
    EXPECT_FALSE(answer.ok) << text;
    EXPECT_THAT(answer.value.get<std::string>(), StartsWith(text));
  }
  // The export that failed to read its snapshot had recorded its temporary copy: the record went
  // with the copy, and its folder stays, empty.
  std::vector<std::string> data_after = folder_names(world_.data_dir());
  std::erase(data_after, "unfinished-copies");
  EXPECT_EQ(data_after, data_before);
  EXPECT_TRUE(folder_names(world_.data_dir() / "unfinished-copies").empty());
  EXPECT_EQ(folder_names(out_.path()), std::vector<std::string>{"link"});
}

}  // namespace
}  // namespace palisor::testing
