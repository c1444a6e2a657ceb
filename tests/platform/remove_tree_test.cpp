// Removing a tree through an open folder: contents at every depth, links removed with their
// targets kept, and the first failure answered with the rest left in place.
#include "platform/fs/faulty_fs.hpp"
#include "platform/fs/remove_tree.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace palisor::fs {
namespace {

namespace stdfs = std::filesystem;

// Builds small trees in a temporary folder and removes entries by name, relative to an open handle
// on their parent folder. open_folder() supplies that handle from the real file system. One test
// removes everything through the real file system and then looks at what survived outside; the
// other passes a FaultyFs to the removal so that it fails on a chosen entry.
File open_folder(const stdfs::path& path) {
  auto folder = real_fs().open_folder(path);
  EXPECT_TRUE(folder);
  return std::move(*folder);
}

TEST(RemoveTreeAt, RemovesNestedFoldersAndLinksButNoLinkTarget) {
  testing::TempDir temp;
  stdfs::create_directories(temp / "top" / "tree" / "a" / "b");
  stdfs::create_directories(temp / "outside" / "kept");
  std::ofstream(temp / "outside" / "kept" / "file") << "x";
  std::ofstream(temp / "top" / "tree" / "a" / "b" / "leaf") << "x";
  std::ofstream(temp / "top" / "tree" / "file") << "x";
  // Covers both places a link can appear: this one is met while descending into the tree, and the
  // next one is itself the name to remove.
  stdfs::create_directory_symlink(temp / "outside", temp / "top" / "tree" / "a" / "inner-link");
  stdfs::create_directory_symlink(temp / "outside" / "kept", temp / "top" / "link");

  File top = open_folder(temp / "top");
  ASSERT_TRUE(remove_tree_at(top, "tree", real_fs()));
  ASSERT_TRUE(remove_tree_at(top, "link", real_fs()));
  EXPECT_TRUE(stdfs::is_empty(temp / "top"));
  EXPECT_TRUE(stdfs::exists(temp / "outside" / "kept" / "file"));

  // Removing a name that is already gone is an error, not a silent success.
  auto missing = remove_tree_at(top, "tree", real_fs());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number(), ENOENT);
}

TEST(RemoveTreeAt, AFailureStopsTheRemovalAndIsAnswered) {
  testing::TempDir temp;
  stdfs::create_directories(temp / "tree" / "a");
  std::ofstream(temp / "tree" / "a" / "f") << "x";
  FaultyFs faulty;
  // The failing file lies deepest, and a folder can be removed only once it is empty, so its
  // parents must stay too.
  faulty.inject({FsOp::RemoveAt, "*/a/f", EACCES});
  File top = open_folder(temp.path());
  auto removed = remove_tree_at(top, "tree", faulty);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().error_number(), EACCES);
  EXPECT_TRUE(stdfs::exists(temp / "tree" / "a" / "f"));
}

}  // namespace
}  // namespace palisor::fs
