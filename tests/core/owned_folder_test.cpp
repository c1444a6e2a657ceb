#include "core/owned_folder.hpp"

#include "capture_sink.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace palisor::owned_folder {
namespace {

namespace stdfs = std::filesystem;

// A tree of the program's: "tree/inner/a.part" and "tree/b.part", every file name ending ".part".
const OwnTree kShape{[](std::string_view name) { return name.ends_with(".part"); }, {}, true};

struct TreeWorld {
  testing::TempDir dir;
  fs::FaultyFs files;
  stdfs::path tree() const { return dir.path() / "tree"; }
  TreeWorld() {
    stdfs::create_directories(tree() / "inner");
    std::ofstream(tree() / "inner" / "a.part") << "a";
    std::ofstream(tree() / "b.part") << "b";
  }
  // The removal on a thread of its own, so the test can act while a held call waits.
  std::future<fs::FsResult<bool>> remove_later() {
    return std::async(std::launch::async, [this] {
      auto parent = files.open_folder(dir.path());
      if (!parent) return fs::FsResult<bool>(std::unexpected(parent.error()));
      return remove_own_tree_at(files, *parent, "tree", kShape, tree(), "test");
    });
  }
};

TEST(OwnTreeRemoval, AnEntryGoneBetweenTheListingAndItsLookIsGoneAlready) {
  TreeWorld world;
  testing::ScopedCapture capture;
  world.files.inject(
      fs::Fault{.op = fs::FsOp::MetadataAt, .path_pattern = "*/tree/b.part", .error_number = 0, .times = 1, .hold = true});
  auto removal = world.remove_later();
  ASSERT_TRUE(world.files.wait_until_held(1, std::chrono::seconds(10)));
  stdfs::remove(world.tree() / "b.part");
  world.files.release_held();
  const auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(stdfs::exists(world.tree()));
}

TEST(OwnTreeRemoval, ASubfolderSwappedAfterItsLookIsNotEntered) {
  TreeWorld world;
  testing::TempDir users;
  testing::ScopedCapture capture;
  // The survey opens "inner" first; the clearing's open of it is held while another folder, holding
  // a user's file of a name the program's shape accepts, takes its place.
  world.files.inject(
      fs::Fault{.op = fs::FsOp::OpenAt, .path_pattern = "*/tree/inner", .error_number = 0, .skip = 1, .times = 1,
                .hold = true});
  auto removal = world.remove_later();
  ASSERT_TRUE(world.files.wait_until_held(1, std::chrono::seconds(10)));
  stdfs::rename(world.tree() / "inner", users.path() / "was-inner");
  stdfs::create_directory(world.tree() / "inner");
  std::ofstream(world.tree() / "inner" / "a.part") << "the user's";
  world.files.release_held();
  const auto removed = removal.get();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().error_number(), ENOTEMPTY);
  std::ifstream kept(world.tree() / "inner" / "a.part");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's");
}

}  // namespace
}  // namespace palisor::owned_folder
