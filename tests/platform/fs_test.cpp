// The real file operations and the fault-injecting wrapper.
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace palisor::fs {
namespace {

// Runs the real file operations in a temporary folder, then the same interface through FaultyFs,
// which makes chosen calls fail. Results carry either a value or an error with its errno, and the
// tests compare that number more than the text. Several checks go around the interface, with stat,
// fcntl or std::filesystem, so that the operations are not judged by their own answers. The order
// of steps within a test matters: files are removed before their folders, and the counts of calls
// add up over the whole test.
TEST(PosixFs, FileLifecycle) {
  testing::TempDir dir;
  FsOps& fs = real_fs();
  ASSERT_TRUE(fs.create_folders(dir / "a" / "b"));
  ASSERT_TRUE(fs.create_folders(dir / "a" / "b"));  // existing is fine
  auto file = fs.open(dir / "a" / "b" / "f.txt", OpenOptions{.truncate = true});
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(fs.write_all(*file, "hello"));
  ASSERT_TRUE(fs.sync_file(*file));
  ASSERT_TRUE(fs.close(*file));
  EXPECT_FALSE(file->is_open());
  ASSERT_TRUE(fs.sync_folder(dir / "a" / "b"));

  EXPECT_EQ(fs.read_file(dir / "a" / "b" / "f.txt").value(), "hello");
  const auto meta = fs.metadata(dir / "a" / "b" / "f.txt").value();
  EXPECT_EQ(meta.type, FileType::Regular);
  EXPECT_EQ(meta.size, 5u);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a" / "b" / "f.txt").c_str(), &info), 0);
  // The file is open to its owner alone. With a common umask of 022, a file requested as 0666
  // would show 0644 here.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(fs.hard_link(dir / "a" / "b" / "f.txt", dir / "a" / "g.txt"));
  ASSERT_TRUE(fs.rename(dir / "a" / "g.txt", dir / "a" / "h.txt"));
  auto names = fs.list_folder(dir / "a").value();
  // The system lists a folder in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "h.txt"}));
  EXPECT_TRUE(fs.exists(dir / "a" / "h.txt").value());
  // h.txt is a second name for the content of f.txt; removing it leaves f.txt in place, to be
  // removed on its own below.
  ASSERT_TRUE(fs.remove(dir / "a" / "h.txt"));
  EXPECT_FALSE(fs.exists(dir / "a" / "h.txt").value());
  ASSERT_TRUE(fs.remove(dir / "a" / "b" / "f.txt"));
  ASSERT_TRUE(fs.remove(dir / "a" / "b"));  // an empty folder
  EXPECT_GT(fs.free_space(dir.path()).value(), 0u);
}

TEST(PosixFs, ErrorsCarryErrnoAndTheSystemText) {
  testing::TempDir dir;
  FsOps& fs = real_fs();
  auto missing = fs.read_file(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_number(), ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  std::ofstream(dir / "plain") << "x";
  EXPECT_EQ(fs.create_folders(dir / "plain" / "sub").error().error_number(), ENOTDIR);
  // A path below a plain file is answered with "does not exist" and not with an error, although
  // create_folders reports ENOTDIR for the same path.
  EXPECT_EQ(fs.exists(dir / "plain" / "sub").value(), false);
  EXPECT_EQ(fs.open(dir / "plain", OpenOptions{.exclusive = true}).error().error_number(), EEXIST);
  std::filesystem::create_directories(dir / "full");
  std::ofstream(dir / "full" / "x") << "x";
  EXPECT_EQ(fs.remove(dir / "full").error().error_number(), ENOTEMPTY);
  EXPECT_FALSE(fs.metadata(dir / "nope").has_value());
}

TEST(PosixFs, AFolderOpenedWithoutLinksRefusesALinkAnywhereOnItsPathAndClimbsToTheRoot) {
  testing::TempDir dir;
  // The temporary folder's own path may pass through a link, which open_folder_without_links would
  // refuse. The canonical path leaves only the links made below.
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "real" / "inner");
  std::filesystem::create_directory_symlink(base / "real", base / "link");
  std::filesystem::create_directory_symlink(base / "real" / "inner", base / "real" / "inner-link");
  std::ofstream(base / "real" / "plain") << "x";
  FsOps& fs = real_fs();

  auto opened = fs.open_folder_without_links(base / "real" / "inner");
  ASSERT_TRUE(opened) << opened.error().message;
  struct stat info {};
  ASSERT_EQ(::stat((base / "real" / "inner").c_str(), &info), 0);
  // Equal inodes show that the descriptor holds the very folder found at that path.
  EXPECT_EQ(fs.file_metadata(*opened)->inode, static_cast<std::uint64_t>(info.st_ino));
  EXPECT_EQ(opened->path(), base / "real" / "inner");

  struct Case {
    std::filesystem::path path;
    std::vector<int> errors;  // any of these
  };
  // A refused link may show as ELOOP or as ENOTDIR, depending on how the system reports a link
  // opened as a folder, so both are accepted. The ".." path leads to an existing folder and is
  // still refused, as is a relative path. In the last case the length 6 counts the zero byte and
  // "inner"; without it the string would be empty.
  const std::vector<Case> cases = {
      {base / "link" / "inner", {ELOOP, ENOTDIR}},  // a link half-way
      {base / "real" / "inner-link", {ELOOP, ENOTDIR}},  // a link at the end
      {base / "real" / "plain", {ENOTDIR}},
      {base / "real" / "missing", {ENOENT}},
      {base / "real" / ".." / "real", {EINVAL}},
      {"real/inner", {EINVAL}},
      // U+0000 would end the path at the system call, at base/real.
      {std::filesystem::path((base / "real").string() + std::string("\0inner", 6)), {EINVAL}},
  };
  for (const Case& c : cases) {
    const auto refused = fs.open_folder_without_links(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), refused.error().error_number()), c.errors.end())
        << c.path << ": " << refused.error().message;
  }

  // A name inside an open folder is one plain name: "plain" cut short by U+0000 is no name.
  auto real = fs.open_folder_without_links(base / "real");
  ASSERT_TRUE(real);
  // The length 7 keeps the zero byte and the "x" after it. Passed on as a C string, the name would
  // end at "plain", an existing file, which remove_at would then delete.
  const std::string cut("plain\0x", 7);
  for (const std::string& name : {cut, std::string("inner/x"), std::string(".."), std::string()}) {
    const auto found = fs.metadata_at(*real, name);
    EXPECT_TRUE(!found && found.error().error_number() == EINVAL) << name;
    const auto removed = fs.remove_at(*real, name);
    EXPECT_TRUE(!removed && removed.error().error_number() == EINVAL) << name;
  }
  // The file survived the loop, so no refused name reached it in its shortened form.
  EXPECT_TRUE(std::filesystem::exists(base / "real" / "plain"));

  // Climbing from the open folder meets its real parent, then reaches the root, its own parent.
  auto parent = fs.open_parent_folder(*opened);
  ASSERT_TRUE(parent);
  ASSERT_EQ(::stat((base / "real").c_str(), &info), 0);
  EXPECT_EQ(fs.file_metadata(*parent)->inode, static_cast<std::uint64_t>(info.st_ino));
  auto root = fs.open_folder_without_links("/");
  ASSERT_TRUE(root);
  auto above_root = fs.open_parent_folder(*root);
  ASSERT_TRUE(above_root);
  EXPECT_EQ(fs.file_metadata(*above_root)->inode, fs.file_metadata(*root)->inode);
}

TEST(FaultyFs, FailsTheChosenCalls) {
  testing::TempDir dir;
  FaultyFs fs;
  // The skip counts matching writes only: the write to plain.txt below does not use it up. Of the
  // four writes to x.tmp-1, the first passes, the second and third fail with ENOSPC, and the
  // fourth passes because both failures are spent.
  fs.inject(Fault{.op = FsOp::Write, .path_pattern = "*.tmp-*", .error_number = ENOSPC, .skip = 1, .times = 2});
  fs.inject(Fault{.op = FsOp::Rename, .path_pattern = "*/target", .error_number = EXDEV});

  auto plain = fs.open(dir / "plain.txt", OpenOptions{});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(fs.write_all(*plain, "ok"));  // path does not match

  auto temp = fs.open(dir / "x.tmp-1", OpenOptions{});
  ASSERT_TRUE(temp);
  std::vector<int> outcomes;
  for (int i = 0; i < 4; ++i) {
    auto r = fs.write_all(*temp, "y");
    outcomes.push_back(r ? 0 : r.error().error_number());
  }
  EXPECT_EQ(outcomes, (std::vector<int>{0, ENOSPC, ENOSPC, 0}));  // one through, two fail, then through
  EXPECT_EQ(fs.read_file(dir / "x.tmp-1").value(), "yy");          // failed writes wrote nothing

  // A rename matches on either path.
  EXPECT_EQ(fs.rename(dir / "plain.txt", dir / "target").error().error_number(), EXDEV);
  EXPECT_TRUE(std::filesystem::exists(dir / "plain.txt"));
  // The source is the same as before, but neither path ends in /target, so the fault does not
  // apply.
  EXPECT_TRUE(fs.rename(dir / "plain.txt", dir / "other"));

  // Failed calls and calls that match no fault are counted too: one write to plain.txt and four to
  // x.tmp-1 make 5. The injected failures are two writes and one rename.
  EXPECT_EQ(fs.calls(FsOp::Write), 5);
  EXPECT_EQ(fs.calls(FsOp::Rename), 2);
  EXPECT_EQ(fs.injected_failures(), 3);
  fs.clear();
  // The same target was refused earlier; after clear the rename goes through.
  EXPECT_TRUE(fs.rename(dir / "other", dir / "target"));
}

TEST(FaultyFs, AFailedCloseStillReleasesTheDescriptor) {
  testing::TempDir dir;
  FaultyFs fs;
  // This fault names no path and still applies to the file closed below.
  fs.inject(Fault{.op = FsOp::Close, .error_number = EIO});
  auto file = fs.open(dir / "f", OpenOptions{});
  ASSERT_TRUE(file);
  // The number is kept before closing, because afterwards the handle no longer counts as open and
  // the system has to be asked about the descriptor directly.
  const int fd = file->fd();
  EXPECT_EQ(fs.close(*file).error().error_number(), EIO);
  EXPECT_FALSE(file->is_open());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
}

}  // namespace
}  // namespace palisor::fs
