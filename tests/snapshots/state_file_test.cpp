// The snapshot state file: its reader's strictness, its written layout, durable saving with every
// failure step reached by an injected fault, the keeping of a damaged file, serialised changes,
// and the current-process fallback.
#include "snapshots/backup_fallback.hpp"
#include "snapshots/state_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>
#include <thread>

#include "capture_sink.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "snapshot_world.hpp"
#include "temp_dir.hpp"

namespace palisor::snapshots {
namespace {

using palisor::testing::folder_names;
using palisor::testing::read_file;
using palisor::testing::TempDir;
using palisor::testing::write_file;

// Compared byte for byte with the serialised default state, so a changed field order, indent or
// final line break fails the tests. It also serves as the valid old file in the failing-save test.
constexpr const char* kDefaultText =
    "{\n"
    "  \"lastDailyUnix\": null,\n"
    "  \"schedulerEnabled\": null,\n"
    "  \"automaticBackupFailure\": null,\n"
    "  \"migrationAlert\": null,\n"
    "  \"unprotectedMigrationVersion\": null,\n"
    "  \"migrationFailure\": null\n"
    "}";

// The -1 session counts and the absent invariant make this value exercise negative numbers and an
// optional member. The JSON in the full-field reading test spells out the same values, so change
// both together.
MigrationAlert sample_alert() {
  MigrationAlert alert;
  alert.from_version = 41;
  alert.to_version = 57;
  alert.app_latest_migration = 57;
  alert.students_before = 12;
  alert.students_after = 11;
  alert.sessions_before = -1;
  alert.sessions_after = -1;
  alert.affected_table = "students";
  alert.affected_invariant = std::nullopt;
  alert.at_unix = 1740822600;
  return alert;
}

// Each text must be refused by the parser and must load as the default state. Several contain a
// valid "schedulerEnabled":false beside the bad part, so a reader that kept the good fields would
// differ from the default and fail here.
TEST(SnapshotStateReading, AnyInvalidPartMakesTheWholeFileTheDefault) {
  // The alert lacks only "atUnix", and a valid member follows it, so this checks that a missing
  // member inside a nested record rejects the outer document too.
  const std::string alert_without_at =
      R"({"migrationAlert":{"fromVersion":1,"toVersion":57,"appLatestMigration":57,"studentsBefore":1,)"
      R"("studentsAfter":1,"sessionsBefore":1,"sessionsAfter":1},"schedulerEnabled":false})";
  // The large numbers sit one past each range: 18446744073709551616 is 2^64 for an unsigned 64-bit
  // field, and 9223372036854775808 is 2^63 for a signed one. 1e9 is a whole number but is refused
  // for its exponent form. Other entries cover a repeated key, a leading byte order mark, text
  // after the object, an array around it, and a byte that is not UTF-8.
  const std::vector<std::string> invalid = {
      "",
      " \n\t\r ",
      R"({"lastDailyUnix":-1})",
      R"({"lastDailyUnix":1.5})",
      R"({"lastDailyUnix":1e9})",
      R"({"lastDailyUnix":18446744073709551616})",
      R"({"unprotectedMigrationVersion":9223372036854775808})",
      R"({"schedulerEnabled":"false"})",
      R"({"schedulerEnabled":false,"schedulerEnabled":true})",
      "\xEF\xBB\xBF{\"schedulerEnabled\":false}",
      R"({"schedulerEnabled":false} x)",
      R"([{"schedulerEnabled":false}])",
      R"({"automaticBackupFailure":{"occurrenceId":"1-2-3","atUnix":5}})",
      R"({"automaticBackupFailure":{"occurrenceId":"1-2-3","atUnix":null,"reason":"r"}})",
      R"({"automaticBackupFailure":"failed"})",
      "{\"migrationFailure\":\"\xff\"}",
      alert_without_at,
  };
  TempDir dir;
  for (const std::string& text : invalid) {
    EXPECT_FALSE(parse_snapshot_state(text).has_value()) << text;
    write_file(dir / "snapshot-state.json", text);
    EXPECT_EQ(load_snapshot_state(dir.path()), SnapshotState{}) << text;
  }
  // A missing file and a folder at the file's path load as the default as well, so a caller of
  // load_snapshot_state cannot tell these cases from damage.
  std::filesystem::remove(dir / "snapshot-state.json");
  EXPECT_EQ(load_snapshot_state(dir.path()), SnapshotState{});
  std::filesystem::create_directory(dir / "snapshot-state.json");
  EXPECT_EQ(load_snapshot_state(dir.path()), SnapshotState{});
}

// The accepted side of the range limits: 18446744073709551615 is the largest unsigned 64-bit value
// and -9223372036854775808 the smallest signed one. Unknown members are skipped at the top level,
// nested, and inside a known record, and members may come in a different order from the written
// one.
TEST(SnapshotStateReading, ReadsEveryFieldSkipsUnknownKeysAndTakesTheFullRanges) {
  const std::string text =
      " {\"later\":{\"deep\":[1,2,{\"x\":null}]},\"lastDailyUnix\":18446744073709551615,"
      "\"schedulerEnabled\":false,\"unprotectedMigrationVersion\":-9223372036854775808,"
      "\"automaticBackupFailure\":{\"reason\":\"Disk full \\\"x\\\"\",\"atUnix\":7,\"occurrenceId\":\"7-1-0\",\"extra\":1},"
      "\"migrationAlert\":{\"fromVersion\":41,\"toVersion\":57,\"appLatestMigration\":57,\"studentsBefore\":12,"
      "\"studentsAfter\":11,\"sessionsBefore\":-1,\"sessionsAfter\":-1,\"affectedTable\":\"students\","
      "\"atUnix\":1740822600},\"migrationFailure\":null}\n";
  auto state = parse_snapshot_state(text);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->last_daily_unix, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(state->scheduler_enabled, false);
  EXPECT_EQ(state->unprotected_migration_version, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(state->automatic_backup_failure, (AutomaticBackupFailure{"7-1-0", 7, "Disk full \"x\""}));
  EXPECT_EQ(state->migration_alert, sample_alert());  // affectedInvariant missing: absent
  EXPECT_FALSE(state->migration_failure.has_value());

  // Written back: unknown members gone, every field present, absent ones null.
  const std::string written = serialize_snapshot_state(*state);
  EXPECT_EQ(written.find("later"), std::string::npos);
  EXPECT_NE(written.find("\"affectedInvariant\": null"), std::string::npos);
  // Parsing the written text must give an equal state, so neither extreme number loses digits on
  // the way through.
  EXPECT_EQ(parse_snapshot_state(written), *state);
}

TEST(SnapshotStateWriting, LayoutIsTwoSpaceIndentedInRecordOrderWithoutFinalLineBreak) {
  EXPECT_EQ(serialize_snapshot_state(SnapshotState{}), kDefaultText);

  SnapshotState state;
  state.last_daily_unix = 1740822600;
  state.automatic_backup_failure = AutomaticBackupFailure{"1740822600-4120-3", 1740822600, "tab\there é \x01"};
  state.migration_failure = "Failed to run database migrations: x";
  EXPECT_EQ(serialize_snapshot_state(state),
            "{\n"
            "  \"lastDailyUnix\": 1740822600,\n"
            "  \"schedulerEnabled\": null,\n"
            "  \"automaticBackupFailure\": {\n"
            "    \"occurrenceId\": \"1740822600-4120-3\",\n"
            "    \"atUnix\": 1740822600,\n"
            "    \"reason\": \"tab\\there é \\u0001\"\n"
            "  },\n"
            "  \"migrationAlert\": null,\n"
            "  \"unprotectedMigrationVersion\": null,\n"
            "  \"migrationFailure\": \"Failed to run database migrations: x\"\n"
            "}");

  // A text with bytes that are not UTF-8 (a path) is still written as a file that reads back.
  state.migration_failure = "bad \xff byte";
  // The byte 0xFF is written as the replacement character, EF BF BD in UTF-8. The reader refuses
  // invalid UTF-8, so writing the raw byte would make the whole saved file load as the default
  // state.
  auto again = parse_snapshot_state(serialize_snapshot_state(state));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->migration_failure, "bad \xEF\xBF\xBD byte");
}

TEST(SnapshotStateSaving, ReplacesTheFileOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  SnapshotState state;
  state.migration_alert = sample_alert();
  ASSERT_TRUE(save_snapshot_state(dir.path(), state).has_value());
  EXPECT_EQ(load_snapshot_state(dir.path()), state);
  EXPECT_EQ(palisor::testing::mode_of(dir / "snapshot-state.json"), 0600u);
  // The second save is shorter than the first, so an exact match also shows that nothing of the
  // longer text is left behind.
  ASSERT_TRUE(save_snapshot_state(dir.path(), SnapshotState{}).has_value());
  EXPECT_EQ(read_file(dir / "snapshot-state.json"), kDefaultText);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"snapshot-state.json"});
}

// The rename is the dividing line. A failure up to and including it leaves the old file in place;
// a failure after it is still reported, although the new content is already visible, because the
// flush to disk was not confirmed.
TEST(SnapshotStateSaving, EachFailingStepAnswersItsTextAndKeepsOrReplacesAsItShould) {
  struct Case {
    fs::Fault fault;
    std::string error;
    bool new_content_in_place;
  };
  const std::vector<Case> cases = {
      {{fs::FsOp::Open, "*.tmp", ENOSPC}, "No space left on device (os error 28)", false},
      {{fs::FsOp::Write, "*.tmp", ENOSPC}, "No space left on device (os error 28)", false},
      {{fs::FsOp::SyncFile, "*.tmp", EIO}, "Input/output error (os error 5)", false},
      {{fs::FsOp::Close, "*.tmp", EIO}, "Input/output error (os error 5)", false},
      {{fs::FsOp::Rename, "*", EACCES}, "Permission denied (os error 13)", false},
      {{fs::FsOp::Open, "*/snapshot-state.json", EACCES},
       "Cannot open the published file to flush it: Permission denied (os error 13)", true},
      {{fs::FsOp::SyncFile, "*/snapshot-state.json", EIO}, "Failed to flush the published file: Input/output error (os error 5)",
       true},
      {{fs::FsOp::SyncFolder, "*", EIO}, "Failed to flush the published file: Input/output error (os error 5)", true},
  };
  SnapshotState next;
  next.scheduler_enabled = false;
  for (const Case& c : cases) {
    // A new folder and a new fault layer for each case, so no fault or leftover file carries into
    // the next one.
    TempDir dir;
    write_file(dir / "snapshot-state.json", kDefaultText);
    fs::FaultyFs faults;
    faults.inject(c.fault);
    auto saved = save_snapshot_state(dir.path(), next, faults);
    ASSERT_FALSE(saved.has_value()) << c.error;
    EXPECT_EQ(saved.error(), c.error);
    // The old file has null here and the new state has false. An empty optional never equals
    // false, so the comparison is true exactly when the new content is in place.
    EXPECT_EQ(load_snapshot_state(dir.path()).scheduler_enabled == false, c.new_content_in_place) << c.error;
    // Holds for every case: a temporary file must not remain, whichever step failed.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"snapshot-state.json"}) << c.error;
  }

  TempDir dir;
  // Saving does not create the folder; the error of the missing path comes back, and the folder is
  // still absent afterwards.
  auto missing = save_snapshot_state(dir / "absent", next);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// Each lambda sets one field and knows nothing of the others. If an update began from a default
// state instead of the stored one, the last call would wipe the first two values.
TEST(SnapshotStateUpdate, EveryChangeStartsFromTheFileSoOtherFieldsSurvive) {
  TempDir dir;
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.scheduler_enabled = false; }));
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.last_daily_unix = 99; }));
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.migration_alert = sample_alert(); }));
  const SnapshotState state = load_snapshot_state(dir.path());
  EXPECT_EQ(state.scheduler_enabled, false);
  EXPECT_EQ(state.last_daily_unix, 99u);
  EXPECT_EQ(state.migration_alert, sample_alert());
}

// The file's inode: a save puts a new file in its place.
ino_t state_file_inode(const std::filesystem::path& folder) {
  struct stat info {};
  // Answers 0 when there is no file, which lets the test below use a nonzero value as proof that
  // one was written.
  if (::stat((folder / "snapshot-state.json").c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// The inode tells a skipped write from a rewrite with equal content, which reading the file could
// not. A replacement is created while the old file still exists, so the two cannot share an inode.
TEST(SnapshotStateUpdate, AChangeThatLeavesAValidFileAsItWasWritesNothing) {
  TempDir dir;
  // No file yet: even a change that changes nothing writes the default state.
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.migration_failure.reset(); }));
  const ino_t first = state_file_inode(dir.path());
  ASSERT_NE(first, 0u);
  // The same change as before, now on a valid file: the state comes out equal, so the file must
  // not be replaced.
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.migration_failure.reset(); }));
  EXPECT_EQ(state_file_inode(dir.path()), first);
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.migration_failure = "failed"; }));
  EXPECT_NE(state_file_inode(dir.path()), first);
  EXPECT_EQ(load_snapshot_state(dir.path()).migration_failure, "failed");
  // A blank file holds no valid state: it is written over.
  write_file(dir / "snapshot-state.json", "  \n");
  // The blank file loads as the default state and the change below does nothing, so the states are
  // equal before and after. The write happens because the file was not valid, so comparing states
  // alone is not enough to decide on skipping.
  const ino_t blank = state_file_inode(dir.path());
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState&) {}));
  EXPECT_NE(state_file_inode(dir.path()), blank);
  EXPECT_EQ(load_snapshot_state(dir.path()), SnapshotState{});
}

// Two threads raise different fields of one file, 25 times each. If the read, change and save of
// one update could interleave with another's, one thread would write back an old value of the
// other's field and a count would end below 25.
TEST(SnapshotStateUpdate, ConcurrentChangesNeverOverwriteEachOther) {
  TempDir dir;
  constexpr int kRounds = 25;
  auto bump_daily = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // An absent value counts as 0, so the first round stores 1 and the last 25. A failed ASSERT
      // here leaves only the lambda, so the thread ends and can still be joined.
      ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.last_daily_unix = s.last_daily_unix.value_or(0) + 1; }));
    }
  };
  auto bump_version = [&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) {
        s.unprotected_migration_version = s.unprotected_migration_version.value_or(0) + 1;
      }));
    }
  };
  std::thread a(bump_daily);
  std::thread b(bump_version);
  a.join();
  b.join();
  const SnapshotState state = load_snapshot_state(dir.path());
  EXPECT_EQ(state.last_daily_unix, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(state.unprotected_migration_version, kRounds);
}

TEST(SnapshotStateUpdate, ADamagedFileIsKeptAsideWithOneLineBeforeDefaultsAreWritten) {
  TempDir dir;
  // A stored alert next to one invalid member: the file reads as the default state.
  const std::string damaged = R"({"migrationAlert":{"fromVersion":41,"toVersion":57,"appLatestMigration":57,)"
                              R"("studentsBefore":12,"studentsAfter":11,"sessionsBefore":3,"sessionsAfter":3,)"
                              R"("atUnix":1740822600},"lastDailyUnix":-1})";
  write_file(dir / "snapshot-state.json", damaged);

  ::testing::internal::CaptureStderr();
  auto updated = update_snapshot_state(dir.path(), [](SnapshotState& s) { s.scheduler_enabled = false; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(updated.has_value()) << updated.error();

  // The names are sorted and "damaged" comes before "json", so the kept file is names[0] and the
  // live one names[1].
  const auto names = folder_names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("snapshot-state.damaged-") && names[0].ends_with(".json")) << names[0];
  EXPECT_EQ(read_file(dir / names[0]), damaged);
  // The alert stored in the damaged file must not reach the new state: the change is applied to
  // the defaults, and the old data survives only in the kept file.
  SnapshotState expected;
  expected.scheduler_enabled = false;
  EXPECT_EQ(load_snapshot_state(dir.path()), expected);
  EXPECT_TRUE(err.starts_with("[snapshots] ")) << err;
  EXPECT_NE(err.find(names[0]), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // A valid file is never kept aside.
  ::testing::internal::CaptureStderr();
  // The previous update left a valid file, so this one prints nothing and the folder still holds
  // two files.
  ASSERT_TRUE(update_snapshot_state(dir.path(), [](SnapshotState& s) { s.last_daily_unix = 1; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(folder_names(dir.path()).size(), 2u);
}

// Keeping the damaged file is tried first by hard link, then by copy. When both fail, the update
// still succeeds and replaces the file, and the loss is logged as a warning. One line goes to the
// error stream in either case.
TEST(SnapshotStateUpdate, ADamagedFileIsCopiedWhenNoLinkCanBeMadeAndReplacedEvenWhenNeitherWorks) {
  const std::string damaged = R"({"lastDailyUnix":"soon"})";
  SnapshotState expected;
  expected.scheduler_enabled = false;
  for (const bool copy_fails : {false, true}) {
    SCOPED_TRACE(copy_fails ? "no link, no copy" : "no link");
    TempDir dir;
    write_file(dir / "snapshot-state.json", damaged);
    fs::FaultyFs faults;
    faults.inject({fs::FsOp::HardLink, "*", EXDEV});
    // The pattern matches the name of the kept file, not the live one, so the copy fails while
    // saving the new state still works.
    if (copy_fails) faults.inject({fs::FsOp::Open, "*damaged*", ENOSPC});
    clock::ManualClock clock;
    palisor::testing::ScopedCapture capture;
    ::testing::internal::CaptureStderr();
    auto updated = update_snapshot_state(dir.path(), [](SnapshotState& s) { s.scheduler_enabled = false; },
                                         SnapshotIo{faults, clock, fs::process_environment()});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(load_snapshot_state(dir.path()), expected);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const auto names = folder_names(dir.path());
    const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::snapshots");
    if (copy_fails) {
      EXPECT_EQ(names, std::vector<std::string>{"snapshot-state.json"});
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("could not be kept aside"), std::string::npos) << warnings[0];
      // The line on the error stream contains the same text as the logged warning.
      EXPECT_NE(err.find(warnings[0]), std::string::npos) << err;
    } else {
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(read_file(dir / names[0]), damaged);
      // write_file sets no permissions of its own, so the owner-only mode has to come from the
      // code making the copy.
      EXPECT_EQ(palisor::testing::mode_of(dir / names[0]), 0600u);
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// A folder at the state path fails to read with EISDIR, 21 on Linux. Loading falls back to the
// default, but updating must stop: content that could not be read is not treated as damage, so
// nothing is set aside or overwritten.
TEST(SnapshotStateUpdate, AFileThatCannotBeReadAnswersTheSystemsError) {
  TempDir dir;
  std::filesystem::create_directories(dir / "snapshot-state.json" / "inside");
  EXPECT_EQ(load_snapshot_state(dir.path()), SnapshotState{});
  auto updated = update_snapshot_state(dir.path(), [](SnapshotState& s) { s.scheduler_enabled = false; });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), fs::FsError::from_errno(EISDIR).message + " (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "snapshot-state.json" / "inside"));
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"snapshot-state.json"});
}

// A failure recorded in this process is laid over the state read from disk, but only for the
// matching folder. The override decides the daily time: keep leaves the file's 500, none removes
// it, and at(42) replaces it. The file itself is not changed, so forgetting the entry brings back
// the saved state.
TEST(AutomaticBackupFallback, AppliesOnlyTheFolderEntryWithItsOverride) {
  TempDir dir;
  SnapshotState on_file;
  on_file.last_daily_unix = 500;
  ASSERT_TRUE(save_snapshot_state(dir.path(), on_file));
  const AutomaticBackupFailure failure{"9-1-2", 9, "Disk full"};
  // Entries left by an earlier test in the same process would upset the counts checked below.
  lock_automatic_backup_fallback().entries().clear();  // the table is process-wide

  record_automatic_backup_fallback(std::nullopt, failure, LastDailyOverride::none());
  EXPECT_EQ(load_snapshot_state_with_fallback(dir.path()), on_file);  // the empty-path entry is never applied
  EXPECT_TRUE(lock_automatic_backup_fallback().find(std::filesystem::path()).has_value());

  // The key is compared as a path: a doubled separator names the same folder.
  const std::filesystem::path same_folder = dir.path().parent_path().string() + "//" + dir.path().filename().string();
  record_automatic_backup_fallback(same_folder, failure, LastDailyOverride::keep());
  SnapshotState seen = load_snapshot_state_with_fallback(dir.path());
  EXPECT_EQ(seen.last_daily_unix, 500u);
  EXPECT_EQ(seen.automatic_backup_failure, failure);

  record_automatic_backup_fallback(dir.path(), failure, LastDailyOverride::none());
  EXPECT_FALSE(load_snapshot_state_with_fallback(dir.path()).last_daily_unix.has_value());
  record_automatic_backup_fallback(dir.path(), failure, LastDailyOverride::at(42));
  EXPECT_EQ(load_snapshot_state_with_fallback(dir.path()).last_daily_unix, 42u);
  // The two entries are the empty path and this folder. The doubled-separator spelling and the two
  // later records all share one key.
  EXPECT_EQ(lock_automatic_backup_fallback().entries().size(), 2u);  // replaced whole, not added

  // Removes both keys, which also leaves the shared table empty for later tests.
  forget_automatic_backup_fallback(dir.path());
  forget_automatic_backup_fallback(std::filesystem::path());
  EXPECT_EQ(load_snapshot_state_with_fallback(dir.path()), on_file);
  EXPECT_TRUE(lock_automatic_backup_fallback().entries().empty());
}

// 999 milliseconds past the second are cut off, not rounded up. A clock five seconds before 1970
// gives 0, as the unsigned result cannot hold a negative count.
TEST(NowUnixSecs, WholeSecondsAndZeroBefore1970) {
  clock::ManualClock clock;
  clock.set_utc(clock::WallTime(std::chrono::milliseconds(1'740'822'600'999)));
  EXPECT_EQ(now_unix_secs(clock), 1'740'822'600u);
  clock.set_utc(clock::WallTime(std::chrono::seconds(-5)));
  EXPECT_EQ(now_unix_secs(clock), 0u);
}

}  // namespace
}  // namespace palisor::snapshots
