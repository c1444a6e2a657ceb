// Staging a restore source: the sources refused before anything is copied (links, folders,
// FIFOs, the live database under another name or through a link, a source over 2 GiB), the copy's failures by
// injection leaving no staging file, and the size rules of the hashed copy.
#include "restore/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "restore_world.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

class StagingTest : public ::testing::Test {
 protected:
  std::expected<restore::RestoreStaging, std::string> stage(const std::filesystem::path& source) {
    return restore::stage_restore_source(source, world_.live_db(), world_.faults());
  }
  RestoreWorld world_;
};

TEST_F(StagingTest, SourcesRefusedBeforeAnythingIsCopied) {
  const std::filesystem::path copy = world_.computer_key_copy("copy.db");
  std::filesystem::create_symlink(copy, world_.offered("link.db"));
  std::filesystem::create_directory(world_.offered("folder.db"));
  ASSERT_EQ(::mkfifo(world_.offered("fifo.db").c_str(), 0600), 0);
  std::filesystem::create_hard_link(world_.live_db(), world_.offered("alias.db"));
  // A working file of an interrupted restore's candidate, under a second name.
  world_.file_with("shm-alias.db", "x");
  std::filesystem::create_hard_link(world_.offered("shm-alias.db"), world_.live_folder() / "palisor.db.restoring-shm");
  {
    std::filesystem::resize_file(world_.file_with("huge.db", ""), restore::kMaxRestoreSourceBytes + 1);  // sparse
  }

  const std::string live_text =
      "That restore source is the live Palisor database or one of its working files. Choose a separate backup file.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"link.db", "Restore source must not be a symlink or reparse point."},
      {"folder.db", "Restore source must be a regular file."},
      {"fifo.db", "Restore source must be a regular file."},  // refused without waiting for a writer
      {"alias.db", live_text},
      {"shm-alias.db", live_text},
      {"huge.db", "Backup file is too large (> 2 GB)."},
  };
  for (const auto& [name, text] : cases) {
    auto staged = stage(world_.offered(name));
    ASSERT_FALSE(staged.has_value()) << name;
    EXPECT_EQ(staged.error(), text) << name;
  }
  EXPECT_THAT(stage(world_.offered("missing.db")).error(), StartsWith("Cannot open restore source: "));
  EXPECT_EQ(world_.faults().calls(fs::FsOp::Write), 0);
  EXPECT_THAT(world_.staging_files(), IsEmpty());
}

// A link named as the source that leads to the program's own files (the live database, a
// snapshot, a staging copy) is refused as the live database, and a forbidden name that is itself
// a link still catches the file it leads to; nothing is staged.
TEST_F(StagingTest, LinksToTheProgramsOwnFilesAreRefusedAsTheLiveDatabase) {
  const std::filesystem::path snapshots = world_.live_folder() / "snapshots";
  std::filesystem::create_directory(snapshots);
  std::filesystem::copy_file(world_.computer_key_copy("snapshot.db"), snapshots / "manual-20240101T000000Z.db");
  auto pending = stage(world_.computer_key_copy("pending.db"));
  ASSERT_TRUE(pending.has_value()) << pending.error();
  std::filesystem::create_symlink(world_.live_db(), world_.offered("to-live.db"));
  std::filesystem::create_symlink(snapshots / "manual-20240101T000000Z.db", world_.offered("to-snapshot.db"));
  std::filesystem::create_symlink(pending->path(), world_.offered("to-staging.db"));
  // The candidate's name taken by a link to a file of the user's.
  const std::filesystem::path linked = world_.computer_key_copy("linked.db");
  std::filesystem::create_symlink(linked, world_.live_folder() / "palisor.db.restoring");

  const std::string live_text =
      "That restore source is the live Palisor database or one of its working files. Choose a separate backup file.";
  for (const auto& source : {world_.offered("to-live.db"), world_.offered("to-snapshot.db"),
                             world_.offered("to-staging.db"), linked}) {
    auto staged = stage(source);
    ASSERT_FALSE(staged.has_value()) << source;
    EXPECT_EQ(staged.error(), live_text) << source;
  }
  EXPECT_EQ(world_.staging_files(), std::vector<std::string>{pending->path().filename().string()});
}

TEST_F(StagingTest, AStagedCopyIsPrivateAndFingerprinted) {
  const std::filesystem::path copy = world_.computer_key_copy("copy.db");
  auto staged = stage(copy);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  struct stat info {};
  ASSERT_EQ(::stat(staged->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(staged->size(), std::filesystem::file_size(copy));
  EXPECT_TRUE(restore::verify_staged_restore_unchanged(*staged).has_value());
  EXPECT_EQ(restore::staged_source_is_plain_sqlite(*staged).value(), false);

  // Another file put in its place is noticed, though it has the same name and size.
  const std::filesystem::path path = staged->path();
  std::filesystem::copy_file(path, path.string() + ".other");
  std::filesystem::rename(path.string() + ".other", path);
  EXPECT_EQ(restore::verify_staged_restore_unchanged(*staged).error(),
            "The private restore staging file changed unexpectedly.");
  staged->drop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Dropping the staging removes its file and its journal siblings through their folder, regular
// files only: a link of a sibling's name stays, and so does the user's file it leads to.
TEST_F(StagingTest, DroppingTheStagingRemovesOnlyItsOwnRegularFiles) {
  auto staged = stage(world_.computer_key_copy("copy.db"));
  ASSERT_TRUE(staged.has_value()) << staged.error();
  const std::filesystem::path path = staged->path();
  const std::filesystem::path users = world_.file_with("thesis.odt", "the user's thesis");
  std::filesystem::create_symlink(users, path.string() + "-wal");
  { std::ofstream(path.string() + "-journal") << "a journal"; }
  staged->drop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path.string() + "-journal")));
  EXPECT_TRUE(std::filesystem::is_symlink(path.string() + "-wal"));
  EXPECT_EQ(read_file_text(users), "the user's thesis");
}

TEST_F(StagingTest, AFailedCopyLeavesNoStagingFile) {
  const std::filesystem::path copy = world_.computer_key_copy("copy.db");
  const std::vector<std::pair<fs::Fault, std::string>> cases = {
      {{fs::FsOp::Open, "*.palisor-restore-source-*", EIO}, "Failed to create private restore staging file: "},
      {{fs::FsOp::Open, "*.palisor-restore-source-*", EEXIST}, "Could not allocate a private restore staging file."},
      {{fs::FsOp::Write, "*.palisor-restore-source-*", ENOSPC}, "Failed to stage restore file: "},
      {{fs::FsOp::ReadAt, "*copy.db", EIO}, "Failed to stage restore file: "},
      {{fs::FsOp::SyncFile, "*.palisor-restore-source-*", EIO}, "Failed to finish staging restore file: "},
      {{fs::FsOp::FileMetadata, "*.palisor-restore-source-*", EIO}, "Cannot inspect restore source: "},
      {{fs::FsOp::Metadata, "*palisor.db-shm", EACCES}, "Cannot inspect forbidden restore path: "},
  };
  for (const auto& [fault, text] : cases) {
    world_.faults().clear();
    world_.faults().inject(fault);
    auto staged = stage(copy);
    ASSERT_FALSE(staged.has_value()) << fs::op_name(fault.op);
    EXPECT_THAT(staged.error(), StartsWith(text)) << fs::op_name(fault.op);
    EXPECT_THAT(world_.staging_files(), IsEmpty()) << fs::op_name(fault.op);
  }
}

TEST_F(StagingTest, HashedCopyNoticesASourceThatGrewOrShrank) {
  const std::filesystem::path source = world_.file_with("source.bin", std::string(200'000, 'a'));
  auto file = world_.faults().open(source, fs::OpenOptions{.read = true, .write = false, .create = false});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(restore::hashed_copy(world_.faults(), *file, nullptr, 199'999).error(),
            "Restore source grew while it was being staged.");
  EXPECT_EQ(restore::hashed_copy(world_.faults(), *file, nullptr, 200'001).error(),
            "Restore source was shortened while it was being staged.");
  auto digest = restore::hashed_copy(world_.faults(), *file, nullptr, 200'000);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ((*digest)[0], 0x22);  // SHA-256 of 200,000 'a' begins 22
}

}  // namespace
}  // namespace palisor::testing
