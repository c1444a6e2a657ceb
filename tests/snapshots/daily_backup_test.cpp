// The automatic daily backup, driven by the manual clock over a real encrypted database: the due
// check, the daily cycle, failures that keep it due, the switch, a busy backup lock, failed
// records, and the pruning of older daily snapshots.
#include "snapshots/daily_backup.hpp"

#include "db/snapshot_names.hpp"
#include "snapshots/pruning.hpp"
#include "snapshots/state_file.hpp"
#include "snapshots/validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "snapshot_world.hpp"

namespace palisor::snapshots {
namespace {

using palisor::testing::folder_names;
using palisor::testing::SnapshotWorld;
using palisor::testing::write_file;
using std::chrono::seconds;

// A backup is due once 86,400 seconds have passed: at 86,399 it is not, at 86,400 it is. A missing
// time, a time in the future or a recorded failure makes it due at once. An unset switch counts as
// on, and a switch set to off overrules everything else.
TEST(AutomaticBackupDue, DueAfterADayAfterAFailureOrWhenTheClockWentBack) {
  struct Case {
    std::optional<std::uint64_t> last;
    std::optional<bool> enabled;
    bool failure;
    bool due;
  };
  const std::uint64_t now = 1'740'822'600;
  const std::vector<Case> cases = {
      {now - 86'399, std::nullopt, false, false}, {now - 86'400, std::nullopt, false, true},
      {now, true, false, false},                  {now + 5, std::nullopt, false, true},
      {std::nullopt, std::nullopt, false, true},  {now, std::nullopt, true, true},
      {std::nullopt, false, true, false},         {now - 86'400, false, false, false},
  };
  for (const Case& c : cases) {
    SnapshotState state;
    state.last_daily_unix = c.last;
    state.scheduler_enabled = c.enabled;
    if (c.failure) state.automatic_backup_failure = AutomaticBackupFailure{"1-2-3", 1, "r"};
    EXPECT_EQ(automatic_backup_due(state, now), c.due) << c.last.value_or(0) << " " << c.failure;
  }
}

// Each test gets its own encrypted database and manual clock, and calls the tick directly instead
// of waiting for a scheduler.
class DailyBackup : public ::testing::Test {
 protected:
  // The fallback list belongs to the process, not to the test's world. Without clearing, a failure
  // left by one test would show up in the next.
  void SetUp() override { lock_automatic_backup_fallback().entries().clear(); }
  void TearDown() override { lock_automatic_backup_fallback().entries().clear(); }

  // One tick; answers what it wrote to standard error.
  std::string tick(bool with_db_state = true) {
    ::testing::internal::CaptureStderr();
    automatic_backup_tick(world_.app(with_db_state), world_.io());
    return ::testing::internal::GetCapturedStderr();
  }
  // Filters by the parsed kind, so manual snapshots, staging files and SQLite companions are not
  // counted as daily backups.
  std::vector<std::string> dailies() {
    std::vector<std::string> names;
    for (const auto& name : folder_names(world_.snapshots())) {
      const auto parsed = db::parse_snapshot_file_name(name);
      if (parsed && parsed->kind == db::SnapshotKind::daily()) names.push_back(name);
    }
    return names;
  }
  // Reads the state file alone. Tests that need the failures held in memory call the loader with
  // the fallback instead.
  SnapshotState state() { return load_snapshot_state(world_.data_dir()); }
  // The same manual clock the tick uses, so recorded times can be compared for equality.
  std::uint64_t now() { return now_unix_secs(world_.clock()); }

  SnapshotWorld world_;
};

TEST_F(DailyBackup, OneBackupADayByTheInjectedClock) {
  EXPECT_EQ(tick(), "");  // no state file: on, never backed up
  ASSERT_EQ(dailies().size(), 1u);
  const std::uint64_t first = now();
  EXPECT_EQ(state().last_daily_unix, first);
  EXPECT_TRUE(validate_backup_file(world_.snapshots() / dailies()[0]).has_value());

  // One second short of a day: nothing is made, and the recorded time stays as it was. The single
  // second added below completes the 86,400.
  world_.clock().advance(seconds(86'399));
  EXPECT_EQ(tick(), "");
  EXPECT_EQ(dailies().size(), 1u);
  EXPECT_EQ(state().last_daily_unix, first);

  world_.clock().advance(seconds(1));
  EXPECT_EQ(tick(), "");
  // Snapshot names take their stamp from SQLite's clock, which the manual one does not move. Both
  // backups may want the same second, and the search for a free name keeps them apart.
  EXPECT_EQ(dailies().size(), 2u);
  EXPECT_EQ(state().last_daily_unix, first + 86'400);

  // The clock went back: due at once.
  world_.clock().set_utc(world_.clock().now_utc() - seconds(3'600));
  // The recorded time now lies an hour ahead. If only the elapsed day counted, the next backup
  // would come 25 hours from here.
  EXPECT_EQ(tick(), "");
  EXPECT_EQ(dailies().size(), 3u);
  EXPECT_EQ(state().last_daily_unix, now());
}

// Walks through success, failure, a failed retry and recovery. The failure is stored beside the
// last success without replacing it, and the next success clears it.
TEST_F(DailyBackup, AFailureIsRecordedAndKeepsTheBackupDueUntilOneSucceeds) {
  ASSERT_EQ(tick(), "");
  const auto first = state().last_daily_unix;
  world_.clock().advance(seconds(86'400));

  world_.faults().inject({fs::FsOp::FreeSpace, "*", EIO});
  const std::string reason = "Cannot check free space: Input/output error (os error 5)";
  EXPECT_EQ(tick(), "[snapshots] tick: snapshot failed: " + reason + "\n");
  const SnapshotState failed = state();
  ASSERT_TRUE(failed.automatic_backup_failure.has_value());
  EXPECT_EQ(failed.automatic_backup_failure->reason, reason);
  EXPECT_EQ(failed.automatic_backup_failure->at_unix, now());
  // The id starts with the time and the process id; its last part differs between runs and is left
  // unchecked.
  EXPECT_TRUE(failed.automatic_backup_failure->occurrence_id.starts_with(fmt::format("{}-{}-", now(), process_id_text())));
  // The time of the last success must not move on a failure, or the missing backup would pass for
  // made.
  EXPECT_EQ(failed.last_daily_unix, first);
  // With the failure safely in the state file, the loader with the fallback gives the same record.
  EXPECT_EQ(load_snapshot_state_with_fallback(world_.data_dir()).automatic_backup_failure, failed.automatic_backup_failure);

  // Tried again on the next tick, a minute later.
  world_.clock().advance(seconds(60));
  tick();
  // One check for the first backup, one for the failed tick and one for this retry. The recorded
  // failure makes the backup due after a minute instead of a day.
  EXPECT_EQ(world_.faults().calls(fs::FsOp::FreeSpace), 3);

  world_.faults().clear();
  world_.clock().advance(seconds(60));
  EXPECT_EQ(tick(), "");
  const SnapshotState recovered = state();
  EXPECT_FALSE(recovered.automatic_backup_failure.has_value());
  EXPECT_EQ(recovered.last_daily_unix, now());
  EXPECT_TRUE(lock_automatic_backup_fallback().entries().empty());
  // The first day's snapshot and the recovered one; the two failed ticks left nothing.
  EXPECT_EQ(dailies().size(), 2u);
}

TEST_F(DailyBackup, SwitchedOffMeansNoBackupEvenWithAPendingFailure) {
  ASSERT_TRUE(update_snapshot_state(world_.data_dir(), [](SnapshotState& s) {
    s.scheduler_enabled = false;
    // A pending failure would make the backup due by itself, so this shows that the switch is
    // asked first.
    s.automatic_backup_failure = AutomaticBackupFailure{"1-2-3", 1, "earlier"};
  }));
  EXPECT_EQ(tick(), "");
  // No free-space check and no snapshots folder: the tick ends before it touches anything.
  EXPECT_EQ(world_.faults().calls(fs::FsOp::FreeSpace), 0);
  EXPECT_FALSE(std::filesystem::exists(world_.snapshots()));
}

// A busy turn is not a failure. The tick writes its line and leaves no record, so the user sees no
// warning for a backup that was merely postponed.
TEST_F(DailyBackup, ABusyBackupTurnOnlyWritesItsSkippingLine) {
  std::string err;
  {
    const auto held = world_.state()->backup_turns()->try_acquire();
    ASSERT_TRUE(held);
    // The turn is held by this thread while the tick asks from another. The join inside the scope
    // makes sure the tick met a held turn, and that its text is complete before it is read.
    std::thread ticker([&] { err = tick(); });
    ticker.join();
  }
  EXPECT_EQ(err, "[snapshots] tick: skipping — a restore is in progress, will retry next tick\n");
  // Neither a state file nor a snapshots folder appeared beside the database.
  EXPECT_EQ(folder_names(world_.data_dir()), (std::vector<std::string>{"palisor.db", "palisor.db-shm", "palisor.db-wal"}));
  EXPECT_TRUE(lock_automatic_backup_fallback().entries().empty());

  EXPECT_EQ(tick(), "");  // the next tick tries again
  EXPECT_EQ(dailies().size(), 1u);
}

TEST_F(DailyBackup, AnExitDuringTheCopyRecordsNoFailureAndLeavesTheBackupDue) {
  // Several steps of the copy, so that it pauses and asks the stop.
  world_.exec("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (randomblob(1048576));");
  // Requested before the tick, yet the snapshot still begins: the stop is noticed in a pause
  // between two steps. Without the filler the small database could be copied in one step and be
  // published.
  world_.app().runtime().request_stop();
  EXPECT_EQ(tick(), "[snapshots] tick: stopped — Palisor is closing; the snapshot is made at the next start\n");
  EXPECT_TRUE(dailies().empty());
  EXPECT_EQ(folder_names(world_.snapshots()), std::vector<std::string>{}) << "no staging file either";
  const SnapshotState after = state();
  EXPECT_FALSE(after.automatic_backup_failure.has_value());
  EXPECT_TRUE(lock_automatic_backup_fallback().entries().empty());
  // No success was recorded, so the next start makes the backup.
  EXPECT_TRUE(automatic_backup_due(after, now()));
}

TEST_F(DailyBackup, ADamagedStateFileGivesABackupAtTheFirstTickAndIsKept) {
  // Damaged in two ways: the closing brace is missing, and the time is a string where a number
  // belongs. The tick must treat it as a state without a last backup.
  write_file(world_.data_dir() / "snapshot-state.json", "{\"lastDailyUnix\": \"yesterday\"");
  const std::string err = tick();
  EXPECT_EQ(dailies().size(), 1u);
  EXPECT_EQ(state().last_daily_unix, now());
  // The line on standard error names the file under which the damaged state was set aside; its
  // suffix varies.
  EXPECT_NE(err.find("snapshot-state.damaged-"), std::string::npos) << err;
}

TEST_F(DailyBackup, ASuccessThatCannotBeRecordedStaysVisibleInThisProcess) {
  // The state file is put in place by a rename. With that blocked, neither the success nor the
  // failure that reports it can reach the disk, which is why two lines appear on standard error.
  world_.faults().inject({fs::FsOp::Rename, "*snapshot-state.json*", EACCES});
  const std::string denied = "Permission denied (os error 13)";
  const std::string reason = "The automatic backup was saved, but Palisor could not record its scheduler state: " + denied;
  EXPECT_EQ(tick(), "[snapshots] tick: COULD NOT DURABLY PUBLISH automatic-backup failure; Settings will use the "
                    "current-process fallback: " + denied + "; original failure: " + reason +
                        "\n[snapshots] tick: could not record last_daily_unix: " + denied + "\n");
  EXPECT_EQ(dailies().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(world_.data_dir() / "snapshot-state.json"));
  const SnapshotState seen = load_snapshot_state_with_fallback(world_.data_dir());
  // The fallback supplies the failure although no state file exists, so the settings page can
  // still show it.
  ASSERT_TRUE(seen.automatic_backup_failure.has_value());
  EXPECT_EQ(seen.automatic_backup_failure->reason, reason);
  EXPECT_FALSE(seen.last_daily_unix.has_value());  // nothing was recorded before
}

// Each part stops the tick one stage later than the one before: no database state, an unusable
// handle, no folder, an invalid snapshot. The clock need not move, since without a recorded
// success the backup stays due.
TEST_F(DailyBackup, FailuresBeforeTheCopyAreRecordedWithTheirReasons) {
  EXPECT_EQ(tick(false), "[snapshots] tick: skipping — DbState is not managed (this should be impossible)\n");
  EXPECT_EQ(state().automatic_backup_failure->reason,
            "Palisor could not access the database backup service. Restart Palisor; if this continues, contact "
            "support.");

  world_.state()->set_unavailability_reason("The restore did not finish.");
  EXPECT_EQ(tick(), "[snapshots] tick: skipping — database handle unusable: The restore did not finish.\n");
  EXPECT_EQ(state().automatic_backup_failure->reason,
            "Palisor could not read the database for an automatic backup: The restore did not finish.");
  // Must be cleared, or the following ticks would stop at the unusable handle and never reach the
  // folder.
  world_.state()->clear_unavailability_reason();

  world_.faults().inject({fs::FsOp::CreateFolders, "*", EACCES});
  EXPECT_EQ(tick(), "[snapshots] tick: no snapshots dir: Failed to create snapshots dir: Permission denied (os error 13)\n");
  EXPECT_EQ(state().automatic_backup_failure->reason,
            "Palisor could not open the automatic-backup folder: Failed to create snapshots dir: Permission denied (os "
            "error 13)");
  world_.faults().clear();

  // A snapshot this version cannot read is removed again.
  world_.exec("INSERT INTO schema_version VALUES (58)");
  const std::string invalid =
      "Backup is from a newer version of Palisor (schema v58, app supports up to v57). The invalid snapshot was removed.";
  // The copy takes over version 58 from the live database and is made without error; the
  // validation that follows refuses it.
  EXPECT_EQ(tick(), "[snapshots] tick: new snapshot failed validation: " + invalid + "\n");
  EXPECT_EQ(state().automatic_backup_failure->reason, invalid);
  // The refused copy is gone, so it can neither be offered for a restore nor take a place when
  // older snapshots are pruned.
  EXPECT_EQ(dailies().size(), 0u);
}

TEST_F(DailyBackup, WithoutADataFolderTheFailureLivesOnlyInThisProcess) {
  // The lookup answers nothing for whatever name it is asked, so no data folder can be worked out.
  snapshots::SnapshotIo io{world_.faults(), world_.clock(), [](std::string_view) { return std::optional<std::string>(); }};
  ::testing::internal::CaptureStderr();
  automatic_backup_tick(world_.app(), io);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[snapshots] tick: automatic-backup failure is visible only in this process because the app data "
            "directory could not be resolved: Palisor could not access its backup settings: Could not resolve system "
            "data directory\n");
  // Entries are kept by data folder; with none resolved, the failure is filed under the empty
  // path.
  const auto entry = lock_automatic_backup_fallback().find(std::filesystem::path());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->failure.reason, "Palisor could not access its backup settings: Could not resolve system data directory");
}

// The new snapshot has the earliest stamp of nine and would be the first to go if age alone
// decided. The tick spares it, so with seven places the files of 1 and 2 January go and that of 3
// January is the oldest planted one left.
TEST_F(DailyBackup, PruningNeverRemovesTheSnapshotTheTickHasJustMade) {
  // Eight snapshots stamped far ahead of the SQLite clock, as after the clock went back.
  std::filesystem::create_directories(world_.snapshots());
  for (int day = 1; day <= 8; ++day) {
    write_file(world_.snapshots() / fmt::format("daily-299901{:02}T000000Z.db", day), "x");
  }
  // Its stamp is older than the planted daily ones, yet the limit does not apply to manual
  // snapshots.
  write_file(world_.snapshots() / "manual-20000101T000000Z.db", "x");
  ASSERT_EQ(tick(), "");
  const auto kept = dailies();
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_FALSE(kept[0].starts_with("daily-2999")) << kept[0];  // the new one, with the earliest stamp
  EXPECT_TRUE(validate_backup_file(world_.snapshots() / kept[0]).has_value());
  EXPECT_EQ(kept[1], "daily-29990103T000000Z.db");
  EXPECT_TRUE(std::filesystem::exists(world_.snapshots() / "manual-20000101T000000Z.db"));
}

class Pruning : public ::testing::Test {
 protected:
  // The content is not empty by default, because pruning removes empty files whatever their stamp.
  std::filesystem::path daily(int day, const std::string& content = "x") {
    const auto path = world_.snapshots() / fmt::format("daily-202503{:02}T093000Z.db", day);
    write_file(path, content);
    return path;
  }
  // Four files that must survive every pruning. "daily-notes.txt" begins like a daily snapshot but
  // does not parse as one, so a test on the prefix alone would wrongly take it in.
  void SetUp() override {
    std::filesystem::create_directories(world_.snapshots());
    for (const char* other : {"manual-20250301T093000Z.db", "premigration-v41-20250101T000000Z.db",
                              "prerestore-20240101T000000Z.db", "daily-notes.txt"}) {
      write_file(world_.snapshots() / other, "x");
    }
  }
  SnapshotWorld world_;
};

// Nine files with seven places: the two oldest stamps go, and the list gives the removed paths
// from newer to older. The seven kept and the four others make up the final count.
TEST_F(Pruning, KeepsTheNewestDailySnapshotsByStampAndTouchesNothingElse) {
  for (int day = 1; day <= 9; ++day) daily(day);
  auto removed = prune_daily_snapshots(world_.snapshots(), 7);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<std::filesystem::path>{world_.snapshots() / "daily-20250302T093000Z.db",
                                                          world_.snapshots() / "daily-20250301T093000Z.db"}));
  EXPECT_EQ(folder_names(world_.snapshots()).size(), 7u + 4u);
}

// An empty file goes even with the newest stamp and takes no place. Day 3 cannot be examined, so
// it stays without taking a place either: days 9 to 4 and day 2 fill the seven, and day 1 goes.
TEST_F(Pruning, EmptyFilesGoUnreadableOnesStayAndTheSpareKeepsItsPlace) {
  for (int day = 1; day <= 9; ++day) daily(day);
  const auto empty = daily(20, "");
  world_.faults().inject({fs::FsOp::Metadata, "*daily-20250303T093000Z.db", EIO, 0, 1});
  auto removed = prune_daily_snapshots(world_.snapshots(), 7, world_.faults());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<std::filesystem::path>{empty, world_.snapshots() / "daily-20250301T093000Z.db"}));
  EXPECT_TRUE(std::filesystem::exists(world_.snapshots() / "daily-20250303T093000Z.db"));

  // The spare stays though its stamp is the oldest, and it takes one of the places.
  world_.faults().clear();
  const auto oldest = daily(1);
  // Days 1 to 9 are present again. The spared day 1 uses one place, days 9 to 4 use the other six,
  // and days 3 and 2 go.
  removed = prune_daily_snapshots(world_.snapshots(), 7, world_.faults(), oldest);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<std::filesystem::path>{world_.snapshots() / "daily-20250303T093000Z.db",
                                                          world_.snapshots() / "daily-20250302T093000Z.db"}));
  EXPECT_TRUE(std::filesystem::exists(oldest));

  // A folder that cannot be read is an error, not an empty list, so the caller can tell it from
  // having nothing to prune.
  EXPECT_EQ(prune_daily_snapshots(world_.snapshots() / "absent", 7).error(),
            "Cannot read snapshots dir: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace palisor::snapshots
