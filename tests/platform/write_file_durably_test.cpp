// Durable whole-file replacement: naming, success, and every failure step through injected faults.
#include "platform/fs/faulty_fs.hpp"
#include "platform/fs/write_file_durably.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace palisor::fs {
namespace {

// Checks that replacing a file goes through a temporary file in the same folder and a rename, so a
// failure before the rename leaves the old content readable. The tests write with the real file
// system or with a FaultyFs that fails a chosen step, then look at the folder directly: slurp()
// reads the target back and any_temp_in() searches for leftovers. The returned error is compared
// with the injected one.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool any_temp_in(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

TEST(DurableTempPath, ReplacesTheLastExtension) {
  // Each byte becomes two lowercase hex digits with its leading zero kept, so 0x01 gives 01 and 16
  // bytes always give 32 digits.
  const unsigned char random[16] = {0x00, 0x01, 0x02, 0xab, 0xcd, 0xef, 0x10, 0x20,
                                    0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xff};
  const std::string hex = "000102abcdef102030405060708090ff";
  EXPECT_EQ(durable_temp_path("/d/relocation-state.json", random), "/d/relocation-state.tmp-" + hex);
  EXPECT_EQ(durable_temp_path("/d/notes", random), "/d/notes.tmp-" + hex);
  // Only the part after the last dot is replaced, so a.b.c keeps a.b. The leading dot of .hidden,
  // next, does not start an extension.
  EXPECT_EQ(durable_temp_path("/d/a.b.c", random), "/d/a.b.tmp-" + hex);
  EXPECT_EQ(durable_temp_path("/d/.hidden", random), "/d/.hidden.tmp-" + hex);
}

TEST(WriteFileDurably, WritesAndReplaces) {
  testing::TempDir dir;
  const auto target = dir / "last-opened-by.json";
  ASSERT_TRUE(write_file_durably(target, "{\"v\":1}"));
  EXPECT_EQ(slurp(target), "{\"v\":1}");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. Without a mode argument the file is readable
  // and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(write_file_durably(target, "second"));
  ASSERT_TRUE(write_file_durably(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  // A single entry after three writes means each temporary file became the target and none was
  // left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1);

  ASSERT_TRUE(write_file_durably(dir / "shared", "x", 0644));
  ASSERT_EQ(::stat((dir / "shared").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(WriteFileDurably, MissingFolderFailsAndLeavesNothing) {
  testing::TempDir dir;
  auto result = write_file_durably(dir / "absent" / "state.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_number(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WriteFileDurably, EveryFailedStepKeepsTheOldContentAndNoTemp) {
  // These steps all come no later than the rename, the first moment the target changes, so the old
  // content must survive each one.
  for (FsOp op : {FsOp::Open, FsOp::Write, FsOp::SyncFile, FsOp::Close, FsOp::Rename}) {
    SCOPED_TRACE(std::string(op_name(op)));
    testing::TempDir dir;
    const auto target = dir / "relocation-state.json";
    std::ofstream(target) << "old";
    FaultyFs fs;
    // The pattern matches the temporary name, so the fault strikes the new file rather than the
    // target.
    fs.inject(Fault{.op = op, .path_pattern = "*.tmp-*", .error_number = ENOSPC});
    auto result = write_file_durably(fs, target, "new content");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_number(), ENOSPC);
    EXPECT_EQ(result.error().message, "No space left on device");
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(any_temp_in(dir.path()));
  }
}

TEST(WriteFileDurably, AFailedCleanupStillAnswersTheFirstError) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  FaultyFs fs;
  fs.inject(Fault{.op = FsOp::Rename, .error_number = EIO});
  // The failed rename triggers a cleanup that fails as well. The caller must get EIO, the cause,
  // and not EPERM from the cleanup, which is still attempted once.
  fs.inject(Fault{.op = FsOp::Remove, .error_number = EPERM});
  auto result = write_file_durably(fs, target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_number(), EIO);
  EXPECT_EQ(fs.calls(FsOp::Remove), 1);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(WriteFileDurably, AFailedFolderFlushIsReportedAfterTheRename) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  FaultyFs fs;
  // The folder is flushed after the rename, so here an error does not mean the old content is
  // still there: a caller may get EIO and find the new content in place.
  fs.inject(Fault{.op = FsOp::SyncFolder, .error_number = EIO});
  auto result = write_file_durably(fs, target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_number(), EIO);
  EXPECT_EQ(slurp(target), "x");  // in place, but not known to be on the disk
  EXPECT_FALSE(any_temp_in(dir.path()));
  EXPECT_EQ(fs.calls(FsOp::SyncFile), 1);
}

}  // namespace
}  // namespace palisor::fs
