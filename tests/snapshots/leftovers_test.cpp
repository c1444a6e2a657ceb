// Start-up removal of staging leftovers: which names count, companions, and what is reported.
#include "snapshots/leftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs/faulty_fs.hpp"
#include "snapshot_world.hpp"
#include "temp_dir.hpp"

namespace palisor::snapshots {
namespace {

using palisor::testing::folder_names;
using palisor::testing::TempDir;
using palisor::testing::write_file;

// A leftover's name is a snapshot's name or snapshot-state.json, followed by two numbers and .tmp,
// as in daily-20250301T093000Z.db.4120.3.tmp. A journal of such a name counts as well.
TEST(LeftoverStagingFiles, OnlyStagingNamesOfSnapshotsAndTheStateFileAreRemoved) {
  TempDir dir;
  // Neither -journal entry has its .tmp file beside it, so each must be recognised by its own
  // name.
  const std::vector<std::string> leftovers = {
      "daily-20250301T093000Z.db.4120.3.tmp",
      "daily-20250301T093000Z.db.4120.5.tmp-journal",
      "manual-20250301T093000Z.db.4120.4.tmp-journal",
      "premigration-v41-20250301T093000Z.db.1.0.tmp",
      "snapshot-state.json.88.0.tmp",
  };
  // Each name breaks one part of the pattern: a base that is no snapshot, a letter or nothing
  // where a number belongs, one number instead of two, text after .tmp, another suffix, or a
  // capital first letter.
  const std::vector<std::string> stays = {
      "daily-20250301T093000Z.db",
      "snapshot-state.json",
      "notes.db.1.2.tmp",
      "daily-20250301T093000Z.db.x.2.tmp",
      "daily-20250301T093000Z.db..2.tmp",
      "daily-20250301T093000Z.db.4120.tmp",
      "daily-20250301T093000Z.db.4120.3.tmp.bak",
      "snapshot-state.json.tmp-0123456789abcdef",
      "Daily-20250301T093000Z.db.1.2.tmp",
  };
  for (const auto& name : leftovers) write_file(dir / name, "x");
  for (const auto& name : stays) write_file(dir / name, "x");
  // These companions go with their staging file but are not counted: seven files disappear and the
  // report says five.
  write_file(dir / "daily-20250301T093000Z.db.4120.3.tmp-wal", "w");
  write_file(dir / "daily-20250301T093000Z.db.4120.3.tmp-shm", "s");

  ::testing::internal::CaptureStderr();
  clean_leftover_staging_files(dir.path(), LeftoverFolder::Snapshots);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[snapshots] removed 5 staging file(s) left behind by an earlier run in " + dir.path().string() + "\n");
  // The whole folder is compared, so a file wrongly removed shows up as well as one wrongly kept.
  std::vector<std::string> expected = stays;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(dir.path()), expected);

  // Nothing left: nothing written.
  ::testing::internal::CaptureStderr();
  clean_leftover_staging_files(dir.path(), LeftoverFolder::Snapshots);
  // A folder that does not exist is no error and is passed over in silence.
  clean_leftover_staging_files(dir / "absent", LeftoverFolder::Snapshots);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LeftoverStagingFiles, AStagingFileAndItsJournalBothGo) {
  TempDir dir;
  write_file(dir / "daily-20250301T093000Z.db.4120.3.tmp", "x");
  write_file(dir / "daily-20250301T093000Z.db.4120.3.tmp-journal", "j");
  write_file(dir / "daily-20250301T093000Z.db", "x");
  ::testing::internal::CaptureStderr();
  clean_leftover_staging_files(dir.path(), LeftoverFolder::Snapshots);
  // Only the start of the report is checked; this test leaves open whether the journal adds to the
  // count.
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[snapshots] removed "));
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"daily-20250301T093000Z.db"});
}

// Only a regular file is a leftover: a link of a leftover's name (or of a companion's) stays, and
// so does the user's file it leads to.
TEST(LeftoverStagingFiles, ALinkOfALeftoversNameStaysWithItsTarget) {
  TempDir dir;
  TempDir users;
  write_file(users / "thesis.odt", "the user's thesis");
  // The name fits the pattern exactly, so only the file's type keeps it from being removed.
  std::filesystem::create_symlink(users / "thesis.odt", dir / "daily-20250301T093000Z.db.4120.3.tmp");
  write_file(dir / "daily-20250301T093000Z.db.4120.4.tmp", "x");
  // The staging file here is a regular file and goes, while its companion is a link and stays. The
  // type must be checked for companions separately.
  std::filesystem::create_symlink(users / "thesis.odt", dir / "daily-20250301T093000Z.db.4120.4.tmp-wal");
  ::testing::internal::CaptureStderr();
  clean_leftover_staging_files(dir.path(), LeftoverFolder::Snapshots);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"daily-20250301T093000Z.db.4120.3.tmp",
                                                                 "daily-20250301T093000Z.db.4120.4.tmp-wal"}));
  EXPECT_EQ(folder_names(users.path()), std::vector<std::string>{"thesis.odt"});
}

// ENOENT means the file is already gone, which is the wanted result, so nothing is said. EBUSY
// leaves the file in place and is reported.
TEST(LeftoverStagingFiles, AGoneFileIsSilentAndAFailedRemovalIsReported) {
  TempDir dir;
  write_file(dir / "daily-20250301T093000Z.db.1.1.tmp", "x");
  write_file(dir / "daily-20250301T093000Z.db.1.2.tmp", "x");
  fs::FaultyFs faults;
  faults.inject({fs::FsOp::RemoveAt, "*.1.1.tmp", ENOENT});
  faults.inject({fs::FsOp::RemoveAt, "*.1.2.tmp", EBUSY});
  ::testing::internal::CaptureStderr();
  clean_leftover_staging_files(dir.path(), LeftoverFolder::Snapshots, faults);
  // Comparing the full output also shows that no "removed" line is written when nothing was
  // removed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[snapshots] could not remove the leftover staging file " + (dir / "daily-20250301T093000Z.db.1.2.tmp").string() +
                ": Device or resource busy (os error 16)\n");
}

}  // namespace
}  // namespace palisor::snapshots
