// The removal of interview audio files: ids claimed by a surviving interview in either database
// (in any letter case) keep their files, invalid ids are refused one by one, a link in place of a
// managed folder or an unavailable main database stops the whole cleanup, and a failed removal is
// logged and skipped. The interview statements are checked on the way.
#include "interviews/interview_audio_removal.hpp"
#include "interviews/interview_queries.hpp"

#include "platform/fs/faulty_fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture_sink.hpp"
#include "keyed_databases.hpp"
#include "swap_after_look.hpp"
#include "temp_dir.hpp"

namespace palisor::interviews {
namespace {

namespace stdfs = std::filesystem;
using palisor::testing::KeyedDatabases;

// Tests plant audio files and interview rows, call run() with the ids of deleted interviews, and
// compare the files left and the warnings logged.
class InterviewAudioRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(folder_);
    // The student is added to both databases because the planted interviews, in either of them,
    // belong to 's1'.
    dbs_.exec(false, "INSERT INTO students (id, name) VALUES ('s1', 'Ada')");
    dbs_.exec(true, "INSERT INTO students (id, name) VALUES ('s1', 'Ada')");
  }
  void plant_file(const std::string& id, const stdfs::path& folder) {
    std::ofstream(folder / ("interview_" + id + ".wav")) << "RIFF";
  }
  // `audio` goes into the statement as it stands, so a text value needs its own SQL quotes, and
  // "NULL" without them makes a row that has no audio.
  void plant_interview(bool demo, const std::string& id, const char* audio = "'a.wav'") {
    dbs_.exec(demo, "INSERT INTO interviews (id, student_id, created_at, status, audio_path) VALUES ('" + id +
                        "', 's1', 'c', 'done', " + audio + ")");
  }
  bool has_file(const std::string& id, const stdfs::path& folder) {
    return stdfs::exists(folder / ("interview_" + id + ".wav"));
  }
  // env_ is read at the time of the call, so a test can replace it first to change where the data
  // folder is looked for.
  void run(const std::vector<std::string>& ids, fs::FsOps& files = fs::real_fs()) {
    delete_student_interviews(*dbs_.state(), ids, files, env_);
  }
  std::vector<std::string> warnings() {
    return capture_.sink().messages(logging::Level::Warn, kInterviewsLogTarget);
  }

  // The paths below are built from home_, so it has to be declared before them.
  palisor::testing::TempDir home_;
  stdfs::path data_dir_ = home_.path() / "com.palisor.app";
  stdfs::path folder_ = data_dir_ / "palisor-data" / "interviews";
  // Only XDG_DATA_HOME has a value, which leads the removal to data_dir_ inside the temporary
  // folder and keeps it away from the user's real data.
  fs::EnvLookup env_ = [this](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return home_.path().string();
    return std::nullopt;
  };
  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
  palisor::testing::ScopedCapture capture_;
};

TEST(AudioIdRuleTest, QualifiesAndMatches) {
  for (const char* good : {"a", "A-9", "abc-DEF-123", "-"}) EXPECT_TRUE(is_removable_audio_id(good)) << good;
  // The literal for the non-ASCII letter is split because a hex escape takes in all the hex digits
  // that follow, and "be" would count as two more.
  for (const char* bad : {"", "../x", "a b", "\xC3\xBC" "ber", "a_b", "a.b", "a/b"}) {
    EXPECT_FALSE(is_removable_audio_id(bad)) << bad;
  }
  EXPECT_TRUE(audio_ids_match("Abc-1", "aBC-1"));
  EXPECT_FALSE(audio_ids_match("abc", "abcd"));
  EXPECT_FALSE(audio_ids_match("\xC3\x9C", "\xC3\xBC"));  // only ASCII letters fold
}

TEST_F(InterviewAudioRemovalTest, RemovesOnlyUnclaimedValidIds) {
  for (const char* id : {"gone1", "kept-demo", "kept-main", "gone2"}) plant_file(id, folder_);
  plant_interview(true, "KEPT-DEMO");   // claimed in the other database, another case
  plant_interview(false, "kept-main");  // claimed in this database
  plant_interview(false, "gone2", "NULL");  // a row without audio claims nothing
  // "kept-demo" is claimed only as "KEPT-DEMO" in the other database, so both the second database
  // and the comparison without case are needed to keep it. "missing" is valid but has no file,
  // which is not worth a warning.
  run({"gone1", "../x", "kept-demo", "a b", "kept-main", "\xC3\xBC" "ber", "", "missing", "gone2"});
  EXPECT_FALSE(has_file("gone1", folder_));
  EXPECT_FALSE(has_file("gone2", folder_));
  EXPECT_TRUE(has_file("kept-demo", folder_));
  EXPECT_TRUE(has_file("kept-main", folder_));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "interviews: refusing audio cleanup for invalid record id \"../x\"",
                            "interviews: refusing audio cleanup for invalid record id \"a b\"",
                            "interviews: refusing audio cleanup for invalid record id \"\xC3\xBC" "ber\"",
                            "interviews: refusing audio cleanup for invalid record id \"\"",
                        }));
}

TEST_F(InterviewAudioRemovalTest, EmptyListTouchesNothing) {
  // With the database unavailable, a check of the surviving records would log a warning. An empty
  // log shows that an empty list ends before that check.
  dbs_.state()->set_unavailability_reason("closed for restore");
  run({});
  EXPECT_TRUE(capture_.sink().records().empty());
}

TEST_F(InterviewAudioRemovalTest, UnavailableMainDatabaseStopsTheCleanup) {
  plant_file("a", folder_);
  dbs_.state()->set_unavailability_reason("closed for restore");
  run({"a"});
  // Without the main database nobody can tell whether "a" is still claimed, so its file has to
  // stay.
  EXPECT_TRUE(has_file("a", folder_));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "interviews: skipping audio cleanup; could not check surviving records: closed for restore"}));
}

TEST_F(InterviewAudioRemovalTest, NoDataFolderStopsTheCleanup) {
  env_ = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  run({"a"});
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"interviews: skipping audio cleanup: Could not resolve system data directory"}));
}

TEST_F(InterviewAudioRemovalTest, LinkInPlaceOfAManagedFolderStopsTheCleanup) {
  const stdfs::path elsewhere = home_.path() / "elsewhere";
  stdfs::create_directories(elsewhere / "interviews");
  // A file lies at each depth because `elsewhere` serves first as the interviews folder and then
  // as palisor-data, where the path goes on to elsewhere/interviews.
  plant_file("a", elsewhere);
  plant_file("a", elsewhere / "interviews");
  const std::string refused =
      "interviews: refusing audio cleanup outside real managed directories under " + data_dir_.string();
  // The interviews folder as a link, then palisor-data as a link.
  stdfs::remove_all(folder_);
  stdfs::create_directory_symlink(elsewhere, folder_);
  run({"a"});
  // Removes the link only; the folder behind it and its files stay for the next round.
  stdfs::remove(folder_);
  stdfs::remove_all(data_dir_ / "palisor-data");
  stdfs::create_directory_symlink(elsewhere, data_dir_ / "palisor-data");
  run({"a"});
  // The interviews folder missing.
  stdfs::remove(data_dir_ / "palisor-data");
  stdfs::create_directories(data_dir_ / "palisor-data");
  run({"a"});
  EXPECT_TRUE(has_file("a", elsewhere));
  EXPECT_TRUE(has_file("a", elsewhere / "interviews"));
  // The three runs, with two different links and one missing folder, each log the same refusal
  // once.
  EXPECT_EQ(warnings(), (std::vector<std::string>(3, refused)));
}

// Right after the last folder check (the lstat of the interviews folder) the folder is moved aside
// and a link to a folder elsewhere put in its place.
TEST_F(InterviewAudioRemovalTest, FolderSwappedForALinkAfterTheChecksIsNotFollowed) {
  const stdfs::path elsewhere = home_.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  plant_file("a", elsewhere);
  // The checks pass on the real folder and the link appears after them, so the removal has to
  // notice the change when it opens the folder, not rely on the earlier look.
  palisor::testing::SwapAfterLook files(folder_, elsewhere);
  run({"a"}, files);
  EXPECT_TRUE(stdfs::is_symlink(folder_));  // the swap happened
  EXPECT_TRUE(has_file("a", elsewhere));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "interviews: refusing audio cleanup outside real managed directories under " +
                            data_dir_.string()}));
}

TEST_F(InterviewAudioRemovalTest, FailedRemovalIsLoggedAndSkipped) {
  plant_file("a", folder_);
  plant_file("b", folder_);
  fs::FaultyFs files;
  // The pattern matches the file of "a" alone, so the removal of "b" is a real one and shows that
  // the loop goes on after a failure.
  files.inject({fs::FsOp::RemoveAt, "*interview_a.wav", EACCES});
  run({"a", "b"}, files);
  EXPECT_TRUE(has_file("a", folder_));
  EXPECT_FALSE(has_file("b", folder_));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"interviews: failed to remove WAV " +
                                                  (folder_ / "interview_a.wav").string() + ": Permission denied"}));
}

TEST_F(InterviewAudioRemovalTest, StatementsOnTheInterviewsTable) {
  auto connection = db::select_connection(*dbs_.state(), false);
  ASSERT_TRUE(connection);
  // A student without interviews gives a count of 0 and not an error.
  EXPECT_EQ(delete_student_interview_rows(**connection, "s1"), 0);
  ASSERT_TRUE((*connection)->execute_batch(
      "INSERT INTO students (id, name) VALUES ('s2', 'Bo');"
      "INSERT INTO interviews (id, student_id, created_at, status, audio_path) VALUES "
      "('i1', 's1', 'c', 'done', 'x'), ('i2', 's1', 'c', 'new', NULL), ('i3', 's2', 'c', 'done', 'y')"));
  // 'i2' is left out because its audio_path is NULL, and 'i3' because it belongs to the other
  // student.
  EXPECT_EQ(list_student_interview_audio_ids(**connection, "s1"), (std::vector<std::string>{"i1"}));
  auto all = list_interview_audio_ids(**connection);
  ASSERT_TRUE(all);
  // The list over all students holds 'i1' and 'i3'; the row without audio is not counted.
  EXPECT_EQ(all->size(), 2u);
  auto found = find_interview(**connection, "i2");
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a row was found. An unknown id is thus a success with no value.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, "new");
  EXPECT_EQ(find_interview(**connection, "nope").value(), std::nullopt);
  // Both rows of 's1' go, including 'i2', which the list of audio ids does not name.
  EXPECT_EQ(delete_student_interview_rows(**connection, "s1"), 2);
  EXPECT_EQ(find_interview(**connection, "i1").value(), std::nullopt);
}

}  // namespace
}  // namespace palisor::interviews
