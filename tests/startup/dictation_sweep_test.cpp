// The sweep of leftover dictation recordings: only names with the dictation prefix go, a failed
// deletion is logged and skipped, a link or folder of such a name stays with a Warn line, the count is logged, and a folder that cannot be listed is quiet.
#include "voice/dictation_sweep.hpp"

#include "capture_sink.hpp"
#include "startup_world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;

TEST(DictationSweepTest, RemovesLeftoverRecordingsAndLogsWhatItCouldNot) {
  testing::ScopedCapture capture;
  testing::TempDir dir;
  for (const char* name : {"palisor_dictation_1_2.wav", "palisor_dictation_", "palisor_dictation_held.wav",
                           "palisor_dictatio.wav", "other.txt", "palisor_voice_7_0.wav", "Palisor_dictation_1_0.wav"}) {
    testing::put_file(dir / name, "x");
  }
  // A link of the prefix is not followed, nor removed; a folder of the prefix stays.
  testing::put_file(dir / "kept" / "target.wav", "x");
  stdfs::create_symlink(dir / "kept" / "target.wav", dir / "palisor_dictation_link.wav");
  stdfs::create_directory(dir / "palisor_voice_folder");
  testing::put_file(dir / "sub" / "palisor_dictation_deep.wav", "x");  // subfolders are not swept
  fs::FaultyFs files;
  files.inject({fs::FsOp::RemoveAt, "*palisor_dictation_held.wav", EBUSY});

  sweep_dictation_temp_files(dir.path(), files);

  EXPECT_FALSE(stdfs::exists(dir / "palisor_dictation_1_2.wav"));
  EXPECT_FALSE(stdfs::exists(dir / "palisor_dictation_"));
  EXPECT_TRUE(stdfs::exists(dir / "palisor_dictation_held.wav"));
  EXPECT_TRUE(stdfs::exists(dir / "palisor_dictatio.wav"));
  EXPECT_TRUE(stdfs::exists(dir / "other.txt"));
  EXPECT_FALSE(stdfs::exists(dir / "palisor_voice_7_0.wav"));
  EXPECT_TRUE(stdfs::exists(dir / "Palisor_dictation_1_0.wav"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "palisor_dictation_link.wav"));
  EXPECT_TRUE(stdfs::exists(dir / "kept" / "target.wav"));
  EXPECT_TRUE(stdfs::is_directory(dir / "palisor_voice_folder"));
  EXPECT_TRUE(stdfs::exists(dir / "sub" / "palisor_dictation_deep.wav"));
  EXPECT_THAT(capture.sink().messages(logging::Level::Warn, "palisor_lib::dictation"),
              ::testing::UnorderedElementsAre(
                  "[dictation] could not delete leftover temp file " + (dir / "palisor_dictation_held.wav").string(),
                  (dir / "palisor_dictation_link.wav").string() +
                      " is a symbolic link, not a file of the program's own: it is left where it is",
                  (dir / "palisor_voice_folder").string() +
                      " is a folder, not a file of the program's own: it is left where it is"));
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, "palisor_lib::dictation"),
            (std::vector<std::string>{"[dictation] removed 3 leftover temp file(s)"}));

  capture.sink().clear();
  sweep_dictation_temp_files(dir / "missing", files);
  sweep_dictation_temp_files(dir / "sub" / "none", files);
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace palisor::voice
