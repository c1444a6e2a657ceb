// Snapshot creation and publication on a real encrypted database: the copy, the free name, every
// failure step reached by an injected fault (an interrupted publication included, cleaned up by the
// next start), the pre-migration preparation, and the manual snapshot job.
#include "snapshots/creation.hpp"

#include "db/custody.hpp"
#include "db/snapshot_names.hpp"
#include "snapshots/leftovers.hpp"
#include "snapshots/snapshot_files.hpp"
#include "snapshots/snapshot_folder.hpp"
#include "snapshots/validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "clock_stamps.hpp"
#include "snapshot_world.hpp"

namespace palisor::snapshots {
namespace {

using namespace std::chrono_literals;

using palisor::testing::files_without_companions;
using palisor::testing::folder_names;
using palisor::testing::query_rows;
using palisor::testing::SnapshotWorld;
using palisor::testing::write_file;

// The fixed order makes the row lists of two databases comparable; without it SQLite promises no
// order.
constexpr const char* kStudents = "SELECT id, name FROM students ORDER BY id";
constexpr const char* kSessions = "SELECT id, student_id FROM sessions ORDER BY id";

// Looks anywhere in the name, not just at its end, so a companion such as "x.db.1.2.tmp-wal"
// counts as a leftover too.
bool is_staging_leftover(const std::string& name) { return name.find(".tmp") != std::string::npos; }

class SnapshotCreation : public ::testing::Test {
 protected:
  SnapshotWorld world_;
  // Records a failure with EXPECT and still returns a usable path, because a fatal ASSERT cannot
  // be used in a function that returns a value.
  std::filesystem::path folder() {
    auto made = ensure_snapshots_dir(world_.io());
    EXPECT_TRUE(made.has_value());
    return made.value_or(world_.snapshots());
  }
  // The folder is ensured through the same file layer on every call, so a fault armed on folder
  // operations can already strike before the copy starts.
  SnapshotOutcome create(db::SnapshotKind kind = db::SnapshotKind::daily()) {
    return create_snapshot(world_.live_db(), folder(), kind, world_.io());
  }
};

// Checks the result from outside: the name parses back to its kind, the contents validate, and the
// rows equal those of the live database read over a separate connection.
TEST_F(SnapshotCreation, ASnapshotOpensWithTheSameKeyPassesValidationAndHoldsTheSameRows) {
  const SnapshotOutcome outcome = create();
  ASSERT_EQ(outcome.kind, SnapshotOutcome::Kind::Published) << outcome.message;
  const auto name = db::parse_snapshot_file_name(outcome.path.filename().string());
  ASSERT_TRUE(name.has_value()) << outcome.path;
  EXPECT_EQ(name->kind, db::SnapshotKind::daily());
  EXPECT_EQ(outcome.path.parent_path(), world_.snapshots());

  // Listed before validation, so that any companion file created by opening the snapshot would
  // show up as a difference.
  const auto before_validation = folder_names(world_.snapshots());
  auto contents = validate_backup_file(outcome.path);
  ASSERT_TRUE(contents.has_value()) << contents.error();
  EXPECT_EQ(*contents, (BackupContents{3, 5, 57}));
  // Validation creates nothing beside the snapshot: it is in rollback-journal mode.
  EXPECT_EQ(folder_names(world_.snapshots()), before_validation);
  EXPECT_EQ(query_rows(outcome.path, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_EQ(query_rows(outcome.path, kStudents), query_rows(world_.live_db(), kStudents));
  EXPECT_EQ(query_rows(outcome.path, kSessions), query_rows(world_.live_db(), kSessions));
  EXPECT_EQ(query_rows(outcome.path, kStudents).size(), 3u);

  // Students' data: the file and its folder are the owner's alone.
  EXPECT_EQ(palisor::testing::mode_of(outcome.path), 0600u);
  EXPECT_EQ(palisor::testing::mode_of(world_.snapshots()), 0700u);
  for (const std::string& entry : folder_names(world_.snapshots())) EXPECT_FALSE(is_staging_leftover(entry)) << entry;

  // Another key does not open it.
  auto wrong = db::open_keyed_connection(outcome.path, db::OpenMode::ReadOnly,
                                         db::KeySource::raw(db::generate_database_key()));
  EXPECT_FALSE(wrong.has_value());
}

TEST_F(SnapshotCreation, TheProgramsStopEndsTheCopyAtItsNextPauseAndLeavesNoFile) {
  // About 260 pages: the copy pauses between its five steps, here on the test's clock.
  world_.exec("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (randomblob(1048576));");
  // With auto-advance off, a pause lasts until this test moves the clock. The copy therefore needs
  // its own thread; run here, it would wait for a clock that nobody advances.
  world_.clock().set_auto_advance(false);
  const auto target = folder();
  std::stop_source stop;
  auto made = std::async(std::launch::async, [&] {
    return create_snapshot(world_.live_db(), target, db::SnapshotKind::daily(), world_.io(), stop.get_token());
  });
  // Waiting for the sleeper pins the stop to a pause inside the copy. Without it the request could
  // arrive before the copy has begun, and a different path would be tested.
  world_.clock().wait_for_sleepers(1);  // in the pause after the first step
  stop.request_stop();
  // Time moves until the copy ends, stopped or not, so a copy that goes on fails the test.
  while (made.wait_for(1ms) != std::future_status::ready) world_.clock().advance(25ms);
  // By now the copy has ended for one of two reasons. A copy that ignored the stop would have been
  // carried to its end by the advancing clock and would report Published here.
  const SnapshotOutcome outcome = made.get();
  EXPECT_EQ(outcome.kind, SnapshotOutcome::Kind::Stopped);
  EXPECT_EQ(outcome.message, kSnapshotStopped);
  EXPECT_EQ(snapshot_outcome_text(outcome), kSnapshotStopped);
  EXPECT_TRUE(outcome.path.empty());
  EXPECT_EQ(folder_names(target), std::vector<std::string>{}) << "no snapshot, no staging file";
}

// Strikes the steps after the copy one by one: the second open of the staging file, its flush, and
// the hard link that gives it the snapshot name. After each failure the folder must be empty.
TEST_F(SnapshotCreation, AFailureAfterTheCopyLeavesNoFileUnderASnapshotNameAndNoStagingFile) {
  // The fault's fourth value lets that many matching calls pass first. With 1, the open that
  // creates the staging file succeeds and the later one for the flush fails.
  struct Case {
    fs::Fault fault;
    std::string message;
  };
  // The first two messages are the bare system error, while a failed link carries the "Cannot
  // create snapshot file" prefix.
  const std::vector<Case> cases = {
      {{fs::FsOp::Open, "*.tmp", EIO, 1}, "Input/output error (os error 5)"},  // the flush's open
      {{fs::FsOp::SyncFile, "*.tmp", EIO}, "Input/output error (os error 5)"},
      {{fs::FsOp::HardLink, "*", EIO}, "Cannot create snapshot file: Input/output error (os error 5)"},
  };
  const auto target = folder();
  for (const Case& c : cases) {
    // Faults stay armed until cleared. The flush fault of one case would otherwise stop the next
    // one before it reached its link.
    world_.faults().clear();
    world_.faults().inject(c.fault);
    const SnapshotOutcome outcome = create();
    EXPECT_EQ(outcome.kind, SnapshotOutcome::Kind::Failed);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(folder_names(target), std::vector<std::string>{}) << c.message;
  }
}

TEST_F(SnapshotCreation, TheStagingFileIsCreatedThroughTheFileLayerOwnerOnly) {
  const auto target = folder();
  // The first open of the staging name creates it: a fault there is the creation's failure.
  world_.faults().inject({fs::FsOp::Open, "*.tmp", ENOSPC, 0, 1});
  const SnapshotOutcome refused = create();
  EXPECT_EQ(refused.kind, SnapshotOutcome::Kind::Failed);
  EXPECT_TRUE(refused.message.starts_with("Cannot create snapshot file: No space left on device")) << refused.message;
  // Shows that the message came from the injected fault and not from a disk that is really full.
  EXPECT_EQ(world_.faults().injected_failures(), 1);
  EXPECT_EQ(folder_names(target), std::vector<std::string>{});

  // The removal of the staging name after the publication goes through the same layer.
  world_.faults().clear();
  // The count is taken before the second attempt, so that removals made by the refused one cannot
  // satisfy the comparison below.
  const int removals = world_.faults().calls(fs::FsOp::RemoveAt);
  const SnapshotOutcome outcome = create();
  ASSERT_EQ(outcome.kind, SnapshotOutcome::Kind::Published) << outcome.message;
  EXPECT_GT(world_.faults().calls(fs::FsOp::RemoveAt), removals);
  EXPECT_EQ(palisor::testing::mode_of(outcome.path), 0600u);
  EXPECT_EQ(files_without_companions(target), std::vector<std::string>{outcome.path.filename().string()});
}

// Two faults together imitate a dead process: the first ends the publication before the link, the
// second defeats the cleanup that would normally follow. What stays behind is then handed to the
// routine that runs at a start.
TEST_F(SnapshotCreation, AnInterruptedPublicationIsCleanedUpAtTheNextStart) {
  const auto target = folder();
  // The process "dies" between the copy and the link: the flush fails and nothing removes the file.
  world_.faults().inject({fs::FsOp::SyncFile, "*.tmp", EIO});
  world_.faults().inject({fs::FsOp::RemoveAt, "*", EIO});
  const SnapshotOutcome outcome = create();
  ASSERT_EQ(outcome.kind, SnapshotOutcome::Kind::Failed);
  const auto left = folder_names(target);
  // A fatal check, since the lines below index the first entry.
  ASSERT_EQ(left.size(), 1u);
  // The leftover must be recognised by the cleanup and refused by the snapshot name parser, or it
  // could be offered as a finished snapshot.
  EXPECT_TRUE(is_leftover_staging_name(left[0])) << left[0];
  EXPECT_FALSE(db::parse_snapshot_file_name(left[0]).has_value());
  // The complete copy is there, but only under its temporary name.
  EXPECT_EQ(query_rows(target / left[0], kStudents).size(), 3u);

  ::testing::internal::CaptureStderr();
  // Called without the world's file layer, so the removal fault that is still armed does not reach
  // it.
  clean_leftover_staging_files(target, LeftoverFolder::Snapshots);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[snapshots] removed 1 staging file(s) left behind by an earlier run in " + target.string() + "\n");
  EXPECT_EQ(folder_names(target), std::vector<std::string>{});
}

// The folder flush comes after the link, when the snapshot already has its final name. A failure
// there has its own outcome kind: the file is complete and stays, and the text tells the user
// where it is.
TEST_F(SnapshotCreation, AFailedFlushOfThePublishedFileKeepsItAndSaysSo) {
  world_.faults().inject({fs::FsOp::SyncFolder, "*", EIO});
  const SnapshotOutcome outcome = create();
  ASSERT_EQ(outcome.kind, SnapshotOutcome::Kind::DurabilityUnconfirmed);
  EXPECT_TRUE(validate_backup_file(outcome.path).has_value());
  EXPECT_EQ(snapshot_outcome_text(outcome),
            "The snapshot could not be confirmed as durably saved (Failed to flush the published file: Input/output "
            "error (os error 5)). The complete snapshot was kept at " +
                outcome.path.string() + ".");
  EXPECT_EQ(files_without_companions(world_.snapshots()), std::vector<std::string>{outcome.path.filename().string()});
}

// Each of these checks comes before the staging file is made, so a failure needs no cleanup. The
// exact message shows which check stopped the snapshot.
TEST_F(SnapshotCreation, FailuresBeforeAnyFileIsCreated) {
  const auto target = folder();
  world_.faults().inject({fs::FsOp::FreeSpace, "*", EIO});
  EXPECT_EQ(create().message, "Cannot check free space: Input/output error (os error 5)");
  world_.faults().clear();
  // The pattern hits the live database by its name, not a file in the snapshots folder.
  world_.faults().inject({fs::FsOp::Metadata, "*palisor.db", EACCES});
  EXPECT_EQ(create().message, "Cannot stat database: Permission denied (os error 13)");
  EXPECT_EQ(folder_names(target), std::vector<std::string>{});

  // The metadata fault is still armed, but "absent.db" does not match its pattern, so this error
  // comes from the real file system.
  auto gone = create_snapshot(world_.local_app_data() / "absent.db", target, db::SnapshotKind::manual(), world_.io());
  EXPECT_EQ(gone.message, "Cannot stat database: No such file or directory (os error 2)");
}

TEST(FreeSpaceCheck, NeedsTheDatabaseSizePlusTwoGibibytes) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The first argument is the database size, the second the free space. Exactly size plus headroom
  // is enough; one byte less is refused.
  EXPECT_TRUE(check_free_space(3'000'000, 3'000'000 + kFreeSpaceHeadroom).has_value());
  auto short_by_one = check_free_space(3'000'000, 3'000'000 + kFreeSpaceHeadroom - 1);
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error(), "Not enough free disk space for a backup (3 MB needed plus headroom).");
  // The size in the text is rounded up to whole units of 1,048,576 bytes: 4096 gives 1, 3,000,000
  // gives 3, exactly 2,097,152 gives 2, and 0 stays 0.
  EXPECT_EQ(check_free_space(4096, 0).error(), "Not enough free disk space for a backup (1 MB needed plus headroom).");
  EXPECT_EQ(check_free_space(2'097'152, 0).error(),
            "Not enough free disk space for a backup (2 MB needed plus headroom).");
  // A wrapped sum would be a small number and let nearly any disk pass. Held at the maximum, it
  // refuses max - 1 and accepts max.
  EXPECT_FALSE(check_free_space(max - 5, max - 1).has_value());  // the sum saturates
  EXPECT_TRUE(check_free_space(max - 5, max).has_value());
  EXPECT_EQ(check_free_space(0, 0).error(), "Not enough free disk space for a backup (0 MB needed plus headroom).");
}

// A taken name is never overwritten: creation tries later seconds until one is free, and gives up
// after sixty. The kind is part of the name, so the daily files planted first do not stand in the
// way of a manual snapshot.
TEST_F(SnapshotCreation, TakenNamesMoveToTheNextFreeSecondAndSixtyTakenNamesAreRefused) {
  const auto target = folder();
  std::vector<std::string> taken;
  for (const std::string& stamp : testing::stamps_from_now(4)) {
    taken.push_back(db::snapshot_file_name(db::SnapshotKind::daily(), stamp));
    // Planted empty, so that a snapshot written over one of them would show as a size other than
    // 0.
    write_file(target / taken.back(), "");
  }
  const SnapshotOutcome outcome = create();
  ASSERT_EQ(outcome.kind, SnapshotOutcome::Kind::Published) << outcome.message;
  const auto stamp = db::parse_snapshot_file_name(outcome.path.filename().string())->stamp;
  // The first four seconds are taken, so the published stamp must lie beyond the last of them.
  EXPECT_GT(stamp, db::parse_snapshot_file_name(taken.back())->stamp);
  for (const auto& name : taken) EXPECT_EQ(std::filesystem::file_size(target / name), 0u) << name;

  // Every name a manual snapshot could get in the next minute and more is taken.
  for (const std::string& stamp : testing::stamps_from_now(150)) {
    write_file(target / db::snapshot_file_name(db::SnapshotKind::manual(), stamp), "");
  }
  // With 150 names planted against sixty tries, the seconds that pass while the files are written
  // cannot bring the search to a free name.
  const auto before = folder_names(target);
  const SnapshotOutcome refused = create(db::SnapshotKind::manual());
  EXPECT_EQ(refused.kind, SnapshotOutcome::Kind::Failed);
  EXPECT_EQ(refused.message, "Could not find an unused snapshot filename; refusing to overwrite an existing backup.");
  EXPECT_EQ(folder_names(target), before);
}

// Creation must be exclusive. A file already under the staging name may belong to another run, so
// it is neither truncated nor removed by the failure path, and a symbolic link there counts as
// taken as well.
TEST_F(SnapshotCreation, AnExistingStagingNameIsAnErrorAndStaysUntouched) {
  const auto target = folder();
  // The staging names the next snapshot can draw (its counter value, any stamp of the next seconds).
  const std::uint64_t next = next_process_counter() + 1;
  std::vector<std::filesystem::path> planted;
  // The stamp is chosen inside the creation, perhaps a second or more later, so names for five
  // seconds are planted.
  for (const std::string& stamp : testing::stamps_from_now(5)) {
    planted.push_back(target / fmt::format("{}.{}.{}.tmp", db::snapshot_file_name(db::SnapshotKind::daily(), stamp),
                                           process_id_text(), next));
    write_file(planted.back(), "left by a crashed run");
  }
  const SnapshotOutcome outcome = create();
  ASSERT_EQ(outcome.kind, SnapshotOutcome::Kind::Failed);
  // The stamp and counter within the name vary from run to run, so the message is checked by its
  // beginning and its end.
  EXPECT_TRUE(outcome.message.starts_with("Cannot create snapshot file: " + target.string() + "/daily-"))
      << outcome.message;
  EXPECT_TRUE(outcome.message.ends_with(".tmp already exists")) << outcome.message;
  for (const auto& path : planted) EXPECT_EQ(palisor::testing::read_file(path), "left by a crashed run");

  // A dangling link under a staging name is not followed: its target is never created.
  for (const auto& path : planted) std::filesystem::remove(path);
  const std::filesystem::path elsewhere = world_.local_app_data() / "elsewhere.db";
  // The refused attempt has used up its counter value, so the next one has to be worked out
  // afresh.
  const std::uint64_t after = next_process_counter() + 1;
  for (const std::string& stamp : testing::stamps_from_now(5)) {
    const auto name = fmt::format("{}.{}.{}.tmp", db::snapshot_file_name(db::SnapshotKind::daily(), stamp),
                                  process_id_text(), after);
    std::filesystem::create_symlink(elsewhere, target / name);
  }
  const SnapshotOutcome linked = create();
  ASSERT_EQ(linked.kind, SnapshotOutcome::Kind::Failed);
  EXPECT_TRUE(linked.message.ends_with(".tmp already exists")) << linked.message;
  // Asks about the path itself without following links, so anything created there, even another
  // link, would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
}

// The preparation works on the copy alone: the two retired credential rows leave the snapshot,
// while the live table keeps all three.
TEST_F(SnapshotCreation, APreMigrationSnapshotDropsRetiredCredentialsAndUsesARollbackJournal) {
  world_.exec("INSERT INTO settings VALUES ('email_oauth_email', '\"a@b.c\"'), ('calendar_refresh_x', '\"t\"'),"
              " ('theme', '\"dark\"')");
  const SnapshotOutcome outcome = create(db::SnapshotKind::pre_migration(41));
  ASSERT_EQ(outcome.kind, SnapshotOutcome::Kind::Published) << outcome.message;
  EXPECT_TRUE(outcome.path.filename().string().starts_with("premigration-v41-"));
  EXPECT_EQ(query_rows(outcome.path, "SELECT key FROM settings ORDER BY key"), std::vector<std::string>{"theme"});
  EXPECT_EQ(query_rows(outcome.path, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  // The live database keeps its rows.
  EXPECT_EQ(query_rows(world_.live_db(), "SELECT count(*) FROM settings"), std::vector<std::string>{"3"});

  // An old database may lack the settings table. The removal of credentials must then be passed
  // over without failing the snapshot, and the switch to the rollback journal must still take
  // place.
  world_.exec("DROP TABLE settings");
  const SnapshotOutcome without = create(db::SnapshotKind::pre_migration(41));
  ASSERT_EQ(without.kind, SnapshotOutcome::Kind::Published) << without.message;
  EXPECT_TRUE(validate_backup_file(without.path).has_value());
  EXPECT_EQ(query_rows(without.path, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

// The answer extends the caller's reason with what became of the files, so the user learns whether
// a bad snapshot is still on disk. The "-wal" and "-shm" companions belong to the set.
TEST(RemoveInvalidSnapshot, RemovesTheFileSetAndSaysWhetherItIsGone) {
  SnapshotWorld world;
  const auto path = world.local_app_data() / "daily-20250301T093000Z.db";
  write_file(path, "");
  write_file(path.string() + "-wal", "w");
  EXPECT_EQ(remove_invalid_snapshot(path, "Backup file is empty."),
            "Backup file is empty. The invalid snapshot was removed.");
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));

  write_file(path, "");
  write_file(path.string() + "-shm", "s");
  // Only the companion resists removal. The set then counts as not removed, and the message names
  // the file that is still there beside the snapshot's path.
  world.faults().inject({fs::FsOp::RemoveAt, "*-shm", EBUSY});
  EXPECT_EQ(remove_invalid_snapshot(path, "Bad.", world.faults()),
            "Bad. The invalid snapshot could not be durably removed from " + path.string() + ": " + path.string() +
                "-shm is still present.");
  // A bare file name has an empty parent path, so there is no folder in which the removal could be
  // made durable; the call reports that.
  EXPECT_EQ(remove_invalid_snapshot("daily-20250301T093000Z.db", "Bad."),
            "Bad. The invalid snapshot could not be durably removed from daily-20250301T093000Z.db: it has no parent "
            "directory.");
}

}  // namespace
}  // namespace palisor::snapshots
