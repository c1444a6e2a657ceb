// The recovery copy of the current database: the published folder and what it holds, the sweep of
// an earlier run's staging folder, a second copy in the same second, links never followed, and a
// fault injected at each write step, after which nothing is published and the live files stay.
#include "startup/recovery_copy.hpp"

#include "capture_sink.hpp"
#include "clock_stamps.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "startup_world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace palisor::startup {
namespace {

namespace stdfs = std::filesystem;
using ::testing::StartsWith;

// Each test gets its own temporary folder. Faults set on the file port reach the copy through
// io(), while the checks read the disk with std::filesystem and so never meet an injected fault.
// The two paths are only computed: neither the database nor the recovery folder exists until a
// test or the copy makes it.
class RecoveryCopyTest : public ::testing::Test {
 protected:
  stdfs::path database() const { return dir.path() / "palisor.db"; }
  stdfs::path recovery() const { return dir.path() / "recovery"; }
  IoPorts io() { return IoPorts{files, clock}; }

  // Sorting makes the result comparable as a whole, since directory_iterator promises no order. A
  // missing folder answers the same empty list as an empty one, so an empty result does not tell
  // whether the folder was made.
  std::vector<std::string> names_in(const stdfs::path& folder) const {
    std::vector<std::string> names;
    if (!stdfs::exists(folder)) return names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  fs::FaultyFs files;
  clock::ManualClock clock;
};

TEST_F(RecoveryCopyTest, WithoutADatabaseNothingIsCopiedAndTheRecoveryFolderIsAnswered) {
  const auto copied = make_recovery_copy(database(), recovery(), true, io());
  ASSERT_TRUE(copied);
  // Having nothing to copy counts as success, so a path in the answer does not prove that a folder
  // exists there.
  EXPECT_EQ(*copied, recovery());
  EXPECT_FALSE(stdfs::exists(recovery()));
}

TEST_F(RecoveryCopyTest, TheDatabaseAndItsJournalFilesArePublishedPrivately) {
  testing::put_file(database(), "main bytes");
  testing::put_file(dir.path() / "palisor.db-wal", "wal bytes");
  // No palisor.db-shm is put here. The exact list of names checked below then shows that an absent
  // companion file is neither an error nor created empty in the copy.
  testing::put_file(dir.path() / "palisor.db-journal", "journal bytes");
  stdfs::create_directories(recovery() / ".staging-1-2");
  testing::put_file(recovery() / ".staging-1-2" / "palisor.db", "stale");
  testing::put_file(recovery() / "notes.txt", "kept");

  const auto copied = make_recovery_copy(database(), recovery(), true, io());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->parent_path(), recovery());
  EXPECT_THAT(copied->filename().string(), StartsWith("damaged-"));
  // The list must be in sorted order: a name that is a prefix of another comes first, then
  // "-journal" before "-wal".
  EXPECT_EQ(names_in(*copied), (std::vector<std::string>{"palisor.db", "palisor.db-journal", "palisor.db-wal"}));
  EXPECT_EQ(testing::file_text(*copied / "palisor.db"), "main bytes");
  EXPECT_EQ(testing::file_text(*copied / "palisor.db-wal"), "wal bytes");
  // The exact list covers three things at once: the stale .staging-1-2 is gone, the staging folder
  // of this copy is gone too, and the unrelated notes.txt stayed.
  EXPECT_EQ(names_in(recovery()), (std::vector<std::string>{copied->filename().string(), "notes.txt"}));
  EXPECT_EQ(testing::file_text(database()), "main bytes");
  struct stat info {};
  ASSERT_EQ(::stat(copied->c_str(), &info), 0);
  // The mask 0777 drops the file type bits of st_mode and leaves the permissions. The folder needs
  // the owner's execute bit to be entered, hence 0700, while the files in it get 0600.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*copied / "palisor.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// An earlier run's staging folder goes only when it is named as the program names one and holds
// nothing but the database copies it puts there; any other stays with all it holds, logged.
TEST_F(RecoveryCopyTest, OnlyStagingFoldersHoldingWhatTheProgramPutThereAreSwept) {
  testing::ScopedCapture capture;
  testing::TempDir documents;
  testing::put_file(documents / "palisor.db", "a user's database");
  testing::put_file(database(), "main bytes");
  // The one leftover that passes both tests, name and content, and so the only one missing from
  // the list checked afterwards.
  testing::put_file(recovery() / ".staging-1-2" / "palisor.db", "stale");
  testing::put_file(recovery() / ".staging-1-2" / "palisor.db-wal", "stale wal");
  testing::put_file(recovery() / ".staging-3-4" / "palisor.db", "stale");
  // One foreign file keeps the whole folder: the palisor.db beside it must stay as well, not just
  // the thesis.
  testing::put_file(recovery() / ".staging-3-4" / "thesis.odt", "the user's thesis");
  stdfs::create_directories(recovery() / ".staging-5-6");
  // The name inside is right but the entry is a link, which the copy never puts there, so it does
  // not count as one of its files.
  stdfs::create_symlink(documents / "palisor.db", recovery() / ".staging-5-6" / "palisor.db");
  // The link's target holds nothing but a palisor.db. Judged through the link it would look like a
  // folder fit for sweeping, so the link itself has to be noticed before the content is looked at.
  stdfs::create_symlink(documents.path(), recovery() / ".staging-7-8");
  testing::put_file(recovery() / ".staging-old" / "palisor.db", "not a name of ours");

  const auto copied = make_recovery_copy(database(), recovery(), true, io());
  ASSERT_TRUE(copied) << copied.error();
  // A dot sorts before a letter and a digit before "old", which puts the kept staging folders
  // first and the new copy last.
  EXPECT_EQ(names_in(recovery()), (std::vector<std::string>{".staging-3-4", ".staging-5-6", ".staging-7-8",
                                                            ".staging-old", copied->filename().string()}));
  EXPECT_EQ(testing::file_text(recovery() / ".staging-3-4" / "thesis.odt"), "the user's thesis");
  EXPECT_EQ(names_in(recovery() / ".staging-3-4"), (std::vector<std::string>{"palisor.db", "thesis.odt"}));
  EXPECT_TRUE(stdfs::is_symlink(recovery() / ".staging-5-6" / "palisor.db"));
  EXPECT_TRUE(stdfs::is_symlink(recovery() / ".staging-7-8"));
  EXPECT_EQ(testing::file_text(documents / "palisor.db"), "a user's database");
  EXPECT_EQ(names_in(documents.path()), std::vector<std::string>{"palisor.db"});
  const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::db::recovery_copy");
  // Exactly three warnings may appear: .staging-old is passed over without one, because its name
  // does not match. The 17 bytes are the length of "the user's thesis".
  EXPECT_THAT(warnings, ::testing::UnorderedElementsAre(
                            ::testing::HasSubstr(".staging-3-4 holds a file of 17 bytes named thesis.odt"),
                            ::testing::HasSubstr(".staging-5-6 holds a symbolic link named palisor.db"),
                            ::testing::HasSubstr(".staging-7-8 is a symbolic link, not a folder of the program's own")));
}

TEST_F(RecoveryCopyTest, ATakenNameGetsACounter) {
  testing::put_file(database(), "main bytes");
  // Whatever second the copy reads in the next few, its plain name is taken.
  for (const std::string& stamp : testing::stamps_from_now(6)) {
    stdfs::create_directories(recovery() / ("damaged-" + stamp));
  }
  const auto copied = make_recovery_copy(database(), recovery(), true, io());
  ASSERT_TRUE(copied) << copied.error();
  // Only plain names were taken, so the counter stops at its first value, giving a name of the
  // form damaged-20250101T000000Z-1.
  EXPECT_THAT(copied->filename().string(), ::testing::MatchesRegex("damaged-[0-9]{8}T[0-9]{6}Z-1"));
}

TEST_F(RecoveryCopyTest, ALinkInPlaceOfTheDatabaseIsNotFollowed) {
  testing::put_file(dir.path() / "elsewhere.db", "elsewhere");
  // The target is an ordinary readable file, so a copy that followed the link would succeed. The
  // failure below can therefore only come from refusing the link.
  stdfs::create_symlink(dir.path() / "elsewhere.db", database());
  const auto copied = make_recovery_copy(database(), recovery(), true, io());
  ASSERT_FALSE(copied);
  // The error names the path of the link, not its target.
  EXPECT_THAT(copied.error(), StartsWith("Cannot copy " + database().string() + ": "));
  EXPECT_EQ(names_in(recovery()), std::vector<std::string>{});
}

TEST_F(RecoveryCopyTest, AFaultAtEachStepPublishesNothingAndLeavesTheLiveFiles) {
  // Only the start of the error is compared, because the text after it gives the cause of the
  // failure.
  struct Case {
    const char* name;
    fs::Fault fault;
    std::string error_start;
  };
  // The table is built inside the test because the expected errors contain this test's temporary
  // path. Its rows follow the copy's order of work: make the folders, write the files, flush them,
  // rename the staging folder into place.
  const std::vector<Case> cases = {
      {"recovery folder", {fs::FsOp::CreateFolders, "*/recovery", EACCES}, "Cannot create " + recovery().string() + ": "},
      {"staging folder", {fs::FsOp::CreateFolderAt, "*/.staging-*", ENOSPC}, "Cannot create staging dir: "},
      {"copy of the database", {fs::FsOp::Write, "*/palisor.db", ENOSPC}, "Cannot copy " + database().string() + ": "},
      {"copy of the shm file", {fs::FsOp::Write, "*/palisor.db-shm", EIO},
       "Cannot copy " + (dir.path() / "palisor.db-shm").string() + ": "},
      {"flush of a copy", {fs::FsOp::SyncFile, "*/.staging-*/palisor.db-wal", EIO}, "Cannot sync "},
      {"publication", {fs::FsOp::RenameNoReplaceAt, "*/.staging-*", EXDEV}, "Cannot publish recovery copy: "},
  };
  testing::put_file(database(), "main bytes");
  testing::put_file(dir.path() / "palisor.db-wal", "wal bytes");
  // All three files must exist, or the cases that fail on the wal and shm copies would never meet
  // their fault and the copy would succeed.
  testing::put_file(dir.path() / "palisor.db-shm", "shm bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault of the previous case has to go first. If the EACCES of the first row stayed, every
    // later row would stop at the recovery folder with the wrong error.
    files.clear();
    files.inject(c.fault);
    const auto copied = make_recovery_copy(database(), recovery(), true, io());
    ASSERT_FALSE(copied);
    EXPECT_THAT(copied.error(), StartsWith(c.error_start));
    EXPECT_EQ(names_in(recovery()), std::vector<std::string>{});  // no staging folder, nothing published
    EXPECT_EQ(testing::file_text(database()), "main bytes");
    EXPECT_EQ(testing::file_text(dir.path() / "palisor.db-wal"), "wal bytes");
    EXPECT_EQ(testing::file_text(dir.path() / "palisor.db-shm"), "shm bytes");
  }
}

TEST_F(RecoveryCopyTest, AStagingFolderThatCannotBeRemovedIsLogged) {
  testing::ScopedCapture capture;
  testing::put_file(database(), "main bytes");
  files.inject(fs::Fault{fs::FsOp::RenameNoReplaceAt, "*/.staging-*", EXDEV});
  // Both faults are needed together: the failed rename leads to the cleanup of a filled staging
  // folder, and the failed removal then makes that cleanup fail.
  files.inject(fs::Fault{fs::FsOp::RemoveFolderAt, "*/.staging-*", EBUSY});
  ASSERT_FALSE(make_recovery_copy(database(), recovery(), true, io()));
  const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::db::recovery_copy");
  ASSERT_EQ(warnings.size(), 1u);
  // The match ends at ".staging-" because the rest of the folder's name differs from run to run.
  EXPECT_THAT(warnings[0], StartsWith("could not remove recovery staging dir " + recovery().string() + "/.staging-"));
}

}  // namespace
}  // namespace palisor::startup
