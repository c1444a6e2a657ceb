// The sweep of unreferenced recordings: referenced by the id in the file name (either database,
// any letter case, however the stored path is spelled), only "interview_*.wav" regular files,
// links never followed, nothing removed when the references cannot be read or appDataDir is not
// the managed folder.
#include "interviews/interview_sweep.hpp"

#include "platform/fs/faulty_fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "keyed_databases.hpp"
#include "temp_dir.hpp"

namespace palisor::interviews {
namespace {

namespace stdfs = std::filesystem;
using palisor::testing::KeyedDatabases;

// Gives each test its own data folder, with the managed folder and its recordings inside, and both
// databases in the newest schema.
class InterviewSweepTest : public ::testing::Test {
 protected:
  // Both databases need the student, since refer() adds interviews to either one and their foreign
  // key asks for it.
  void SetUp() override {
    stdfs::create_directories(folder_);
    for (bool demo : {false, true}) dbs_.exec(demo, "INSERT INTO students (id, name) VALUES ('s1', 'Ada')");
  }
  void plant(const std::string& name) { std::ofstream(folder_ / name) << "RIFF"; }
  // Adds a row that points to a recording. The path is stored exactly as given, so a test can use
  // odd spellings or a path that leads nowhere.
  void refer(bool demo, const std::string& id, const std::string& audio_path) {
    dbs_.exec(demo, "INSERT INTO interviews (id, student_id, created_at, status, audio_path) VALUES ('" + id +
                        "', 's1', 'c', 'done', '" + audio_path + "')");
  }
  // Passes the managed folder as the one to sweep and the data folder above it as the place it
  // must belong to. A test can hand in a failing file system instead of the real one.
  std::expected<std::int64_t, std::string> sweep(fs::FsOps& fs = fs::real_fs()) {
    return sweep_interview_wavs(*dbs_.state(), managed_.string(), data_, fs);
  }
  // Sorted, because a directory is listed in no fixed order. The sort goes by bytes, so "." comes
  // before capitals and capitals before small letters.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each path is built from the one above it, so these members must stay in this order.
  palisor::testing::TempDir temp_;
  stdfs::path data_ = temp_ / "data";
  stdfs::path managed_ = data_ / "palisor-data";
  stdfs::path folder_ = managed_ / "interviews";
  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
};

TEST_F(InterviewSweepTest, KeepsReferencedRecordingsWhateverTheStoredSpellingAndRemovesTheRest) {
  for (const char* name : {"interview_gone.wav", "interview_slash.wav", "interview_double.wav", "interview_demo.wav",
                           "interview_case.wav", "Interview_upper.wav", "interview_ext.WAV", "notes.txt",
                           "interview_nopath.wav"}) {
    plant(name);
  }
  // The staging file of a conversion whose process still runs is not a recording, and stays.
  const std::string staging = ".interview_gone.wav." + std::to_string(::getppid()) + ".3.tmp";
  // The parent process is alive while the test runs, so its id in the name marks the file as still
  // in use.
  plant(staging);
  // A slash after the file name, doubled slashes and a wrong folder are all harmless, because the
  // id decides and not the path.
  refer(false, "slash", folder_.string() + "/interview_slash.wav/");
  refer(false, "double", managed_.string() + "//interviews//interview_double.wav");
  refer(true, "demo", "somewhere/else.wav");
  // The id is in capitals and the file name in small letters, and the recording still counts as
  // referenced.
  refer(false, "CASE", (folder_ / "interview_case.wav").string());
  // This row has no audio path at all, so it does not protect "interview_nopath.wav" although the
  // ids match.
  dbs_.exec(false, "INSERT INTO interviews (id, student_id, created_at, status) VALUES ('nopath', 's1', 'c', 'x')");

  auto removed = sweep();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // The two are "interview_gone.wav", which no row names, and "interview_nopath.wav".
  EXPECT_EQ(*removed, 2);
  // "Interview_upper.wav" and "interview_ext.WAV" have no rows either. They stay because the file
  // name pattern, unlike the id, is matched by exact letter case.
  EXPECT_EQ(names(), (std::vector<std::string>{staging, "Interview_upper.wav",
                                               "interview_case.wav", "interview_demo.wav", "interview_double.wav",
                                               "interview_ext.WAV", "interview_slash.wav", "notes.txt"}));
}

TEST_F(InterviewSweepTest, NeverFollowsLinks) {
  const stdfs::path outside = temp_ / "outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "interview_x.wav") << "RIFF";
  // The link's name fits the pattern and no row refers to it, so being a link is the only thing
  // that keeps it from being swept.
  stdfs::create_symlink(outside / "interview_x.wav", folder_ / "interview_link.wav");
  auto removed = sweep();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0);
  EXPECT_TRUE(stdfs::exists(outside / "interview_x.wav"));

  // The interviews folder itself a link: nothing is listed or removed there.
  stdfs::remove_all(folder_);
  // The file behind this link would count as unreferenced, so it would be lost if the folder link
  // were followed.
  stdfs::create_directory_symlink(outside, folder_);
  removed = sweep();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0);
  EXPECT_TRUE(stdfs::exists(outside / "interview_x.wav"));
}

TEST_F(InterviewSweepTest, MissingFolderAnswersZero) {
  stdfs::remove_all(folder_);
  auto removed = sweep();
  ASSERT_TRUE(removed.has_value());
  // A folder that does not exist holds nothing to sweep, which is a normal result and not an
  // error.
  EXPECT_EQ(*removed, 0);
}

TEST_F(InterviewSweepTest, UnreadableReferencesOrForeignFolderRemoveNothing) {
  plant("interview_gone.wav");
  // Without the references every recording would look unreferenced, so the sweep has to stop here
  // and not go on with an empty list.
  dbs_.state()->set_unavailability_reason("The database is being restored.");
  auto refused = sweep();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The database is being restored.");
  // Cleared so that the second half can fail only because of the folder.
  dbs_.state()->clear_unavailability_reason();

  const stdfs::path elsewhere = temp_ / "elsewhere";
  // Has the same inner layout and a matching file name, so only its place outside the data folder
  // can be the ground for refusal.
  stdfs::create_directories(elsewhere / "interviews");
  std::ofstream(elsewhere / "interviews" / "interview_gone.wav") << "RIFF";
  auto foreign = sweep_interview_wavs(*dbs_.state(), elsewhere.string(), data_);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().starts_with("refusing appDataDir")) << foreign.error();
  EXPECT_TRUE(stdfs::exists(elsewhere / "interviews" / "interview_gone.wav"));
  EXPECT_EQ(names(), std::vector<std::string>{"interview_gone.wav"});
}

TEST_F(InterviewSweepTest, FailedRemovalIsSkippedAndNotCounted) {
  plant("interview_a.wav");
  plant("interview_b.wav");
  fs::FaultyFs faulty;
  // Makes one removal fail with an input/output error and lets the other through.
  faulty.inject(fs::Fault{fs::FsOp::RemoveAt, "*", EIO, 0, 1});
  auto removed = sweep(faulty);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 1);
  // Which of the two files survives depends on the listing order, so the test checks only how many
  // are left.
  EXPECT_EQ(names().size(), 1u);
}

}  // namespace
}  // namespace palisor::interviews
