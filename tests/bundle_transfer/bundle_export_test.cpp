// The export of a landed bundle's plaintext into a folder the user chose: the folder and files as
// written (clips in their subfolder, owner-only), a second export refused without touching the
// first, destinations that are relative, missing or a link refused, and a failure part-way that
// leaves no folder behind, unless the user put something of theirs in it meanwhile.
#include "bundle_transfer/bundle_export.hpp"

#include "capture_sink.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace palisor::bundle_transfer {
namespace {

std::string read(const std::filesystem::path& path) { return fs::real_fs().read_file(path).value_or("<unreadable>"); }
unsigned mode_of(const std::filesystem::path& path) {
  auto info = fs::real_fs().metadata(path);
  return info ? info->mode : 0u;
}

const std::vector<ExportedMember> kMembers = {
    {"manifest.json", R"({"v":2})"}, {"journal.jsonl", "{}\n"}, {"clips/7.aac", std::string("\0aac", 4)},
    {"clips/12.aac", "twelve"}, {"envelope.json", "env"}};

TEST(BundleExportTest, WritesEveryMemberOnceAndRefusesASecondExport) {
  testing::TempDir dest;
  EXPECT_EQ(export_folder_name("abcdefgh12345678"), "PalisorBundle-abcdefgh");
  const auto written = write_export_folder(fs::real_fs(), dest.path(), "PalisorBundle-abcdefgh", kMembers);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dest / "PalisorBundle-abcdefgh");
  for (const ExportedMember& member : kMembers) {
    EXPECT_EQ(read(*written / member.name), member.bytes) << member.name;
    EXPECT_EQ(mode_of(*written / member.name), 0600u) << member.name;
  }
  EXPECT_EQ(mode_of(*written), 0700u);
  EXPECT_EQ(mode_of(*written / "clips"), 0700u);

  const auto again = write_export_folder(fs::real_fs(), dest.path(), "PalisorBundle-abcdefgh", {{"journal.jsonl", "new"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "export destination already exists: " + (dest / "PalisorBundle-abcdefgh").string() +
                               " — choose another folder or remove it first");
  EXPECT_EQ(read(*written / "journal.jsonl"), "{}\n");
}

TEST(BundleExportTest, RefusesADestinationThatIsRelativeMissingOrALink) {
  testing::TempDir dest;
  std::filesystem::create_directory(dest / "real");
  std::filesystem::create_directory_symlink(dest / "real", dest / "link");
  const auto relative = write_export_folder(fs::real_fs(), "exports", "PalisorBundle-abcdefgh", kMembers);
  EXPECT_EQ(relative.error(), "export destination must be an absolute folder: exports");
  for (const char* name : {"missing", "link"}) {
    const auto refused = write_export_folder(fs::real_fs(), dest / name, "PalisorBundle-abcdefgh", kMembers);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().starts_with("export destination is not an existing folder: " + (dest / name).string()))
        << refused.error();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dest / "real"));
}

TEST(BundleExportTest, AFailureHalfwayRemovesTheWholeExport) {
  for (const fs::FsOp op : {fs::FsOp::Write, fs::FsOp::SyncFile, fs::FsOp::CreateFolderAt}) {
    testing::TempDir dest;
    fs::FaultyFs files;
    // The first file goes through; the failure hits the clips.
    files.inject({op, "*", ENOSPC, op == fs::FsOp::CreateFolderAt ? 1 : 2});
    const auto failed = write_export_folder(files, dest.path(), "PalisorBundle-abcdefgh", kMembers);
    ASSERT_FALSE(failed) << fs::op_name(op);
    EXPECT_EQ(failed.error(), "No space left on device") << fs::op_name(op);
    EXPECT_TRUE(std::filesystem::is_empty(dest.path())) << fs::op_name(op);
  }
}

// The folder is in the user's destination: what the user put in it while the export ran is no
// part of the export, so the failed export leaves the folder whole, with a Warn line.
TEST(BundleExportTest, AFailedExportLeavesWhatTheUserPutInItsFolder) {
  testing::TempDir dest;
  testing::ScopedCapture capture;
  fs::FaultyFs files;
  files.inject({.op = fs::FsOp::Write, .path_pattern = "*/clips/7.aac", .error_number = ENOSPC, .hold = true});
  std::expected<std::filesystem::path, std::string> failed;
  std::thread exporting([&] { failed = write_export_folder(files, dest.path(), "PalisorBundle-abcdefgh", kMembers); });
  const bool held = files.wait_until_held(1, std::chrono::seconds(10));
  if (held) std::ofstream(dest / "PalisorBundle-abcdefgh" / "notes.txt") << "the user's notes";
  files.release_held();
  exporting.join();
  ASSERT_TRUE(held) << "the export never came to its clip";
  ASSERT_FALSE(failed);
  EXPECT_EQ(read(dest / "PalisorBundle-abcdefgh" / "notes.txt"), "the user's notes");
  EXPECT_EQ(read(dest / "PalisorBundle-abcdefgh" / "manifest.json"), R"({"v":2})");
  const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::bundle_transfer");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with((dest / "PalisorBundle-abcdefgh").string() + " holds a file of 16 bytes named "
                                                                                   "notes.txt"))
      << warnings[0];
}

}  // namespace
}  // namespace palisor::bundle_transfer
