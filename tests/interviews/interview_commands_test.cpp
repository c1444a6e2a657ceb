// The interview commands through the dispatcher on both real databases: the stored forms of the
// JSON fields, the engine's constraint messages, list order, replacing updates, deletions that
// take their audio files along (also for a row with an unreadable column), and the argument errors.
#include "interviews/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "capture_sink.hpp"
#include "record_command_world.hpp"
#include "temp_dir.hpp"

namespace palisor::interviews {
namespace {

namespace stdfs = std::filesystem;
using palisor::testing::RecordCommandWorld;
using shell::Json;

// Points the program's data folder at a temporary folder for the life of a test.
class ScopedDataHome {
 public:
  // The old value is copied into a string before setenv runs, since the pointer getenv returned
  // may no longer be valid after the variable is changed.
  explicit ScopedDataHome(const stdfs::path& home) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  // A variable that was not set before is removed again and not left as an empty string, so code
  // that runs after the test finds the same environment as before it.
  ~ScopedDataHome() { old_ ? ::setenv("XDG_DATA_HOME", old_->c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }

 private:
  // Empty means the variable was not set at all, which is kept apart from a variable set to "".
  std::optional<std::string> old_;
};

// Each test runs twice, with false for the real database and true for the demo one, and gets fresh
// members each time. Rows are therefore never carried from one run to the next, and ids such as
// "i1" can be reused.
class InterviewCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  // Answers come back as one line of text: "ok" or "err", a blank, then the answer or message as
  // JSON. This is why error texts in the expectations stand in quotes.
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  // Reads the column with plain SQL, past the commands, so a test sees the stored text and not
  // what the record reader makes of it. An SQL NULL shows as "<null>". Both arguments are pasted
  // into the statement, so an id must not hold a single quote.
  std::string column(const std::string& column, const std::string& id) {
    return world_.query(demo(), "SELECT " + column + " FROM interviews WHERE id = '" + id + "'");
  }
  // Builds the smallest record the reader accepts, with just the four required members. Members of
  // `extra` are written last, so they add to the base values or replace them. The student "s1" has
  // to exist in the database, or the foreign key refuses the row.
  static Json interview(const std::string& id, const std::string& created = "2024-01-01", Json extra = Json::object()) {
    Json value = {{"id", id}, {"studentId", "s1"}, {"createdAt", created}, {"status", "new"}};
    for (auto& [key, member] : extra.items()) value[key] = member;
    return value;
  }
  // Has to follow the program's own naming, "interview_<id>.wav" in the managed folder, because
  // deletion is expected to find the file under that name.
  stdfs::path wav(const std::string& id) const { return folder_ / ("interview_" + id + ".wav"); }

  // The order of these members matters. The temporary folder must exist before the variable points
  // to it, and the variable must be set before the command world is built. Destruction runs the
  // other way: the world goes first, then the variable is restored, and the folder goes last.
  palisor::testing::TempDir home_;
  ScopedDataHome data_home_{home_.path()};
  stdfs::path folder_ = home_ / "com.palisor.app" / "palisor-data" / "interviews";
  RecordCommandWorld world_{interview_commands()};
};

INSTANTIATE_TEST_SUITE_P(BothDatabases, InterviewCommandsTest, ::testing::Bool());

TEST_P(InterviewCommandsTest, StoresJsonFieldsAsCompactTextAndReadsThemBack) {
  ASSERT_EQ(call("create_interview",
                 {{"interview", interview("i1", "2024-01-01",
                                          {{"segments", nullptr},
                                           {"document", {{"b", 1}, {"a", {1, 2}}}},
                                           {"direction", "calm"},
                                           {"audioPath", ""}})}}),
            "ok null");
  // A JSON null is stored as SQL NULL and not as the four letters null.
  EXPECT_EQ(column("segments", "i1"), "<null>");
  // Keys come out sorted and without blanks, so the "b" given first ends up behind "a".
  EXPECT_EQ(column("document", "i1"), R"({"a":[1,2],"b":1})");
  // `direction` holds any JSON value, so a plain string is stored with its quotes. `audioPath` is
  // a text column and would be stored without them.
  EXPECT_EQ(column("direction", "i1"), R"("calm")");
  // All fifteen members are answered in field order, and those never given appear as null. The
  // empty `audioPath` stays "" and does not turn into null.
  EXPECT_EQ(call("get_interview", {{"id", "i1"}}),
            R"(ok {"id":"i1","studentId":"s1","createdAt":"2024-01-01","status":"new","audioPath":"","error":null,)"
            R"("segments":null,"speakerRoles":null,"evidence":null,"chunkExtractions":null,"proseRaw":null,)"
            R"("document":{"a":[1,2],"b":1},"direction":"calm","reviewOverrides":null,"analysisState":null})");
  EXPECT_EQ(world_.call("get_interview", {{"id", "i1"}}, !demo()), "ok null");  // the other database
}

TEST_P(InterviewCommandsTest, ConstraintFailuresAnswerTheEngineMessage) {
  ASSERT_EQ(call("create_interview", {{"interview", interview("i1", "first")}}), "ok null");
  EXPECT_EQ(call("create_interview", {{"interview", interview("i1", "second")}}),
            R"(err "UNIQUE constraint failed: interviews.id")");
  // The refused second insert left the first row as it was.
  EXPECT_EQ(column("created_at", "i1"), "first");
  // The id is a new one, so the unknown student is the only thing that can be refused here.
  Json orphan = interview("i2");
  orphan["studentId"] = "nobody";
  EXPECT_EQ(call("create_interview", {{"interview", orphan}}), R"(err "FOREIGN KEY constraint failed")");
}

TEST_P(InterviewCommandsTest, UpdateReplacesEveryColumnAndIgnoresUnknownIds) {
  ASSERT_EQ(call("create_interview", {{"interview", interview("i1", "old", {{"error", "x"}})}}), "ok null");
  EXPECT_EQ(call("update_interview", {{"interview", interview("i1", "new")}}), "ok null");
  EXPECT_EQ(column("created_at", "i1"), "new");
  // The second record has no `error`, and the update writes NULL over the earlier "x". An update
  // is no merge: a caller has to send every value it wants to keep.
  EXPECT_EQ(column("error", "i1"), "<null>");
  EXPECT_EQ(call("update_interview", {{"interview", interview("ghost")}}), "ok null");
  // Updating "ghost" answered ok, yet no row was added for it.
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM interviews"), "1");
}

TEST_P(InterviewCommandsTest, ListsNewestFirstThenById) {
  // The rows go in as b, a, c, d, so neither insertion order nor plain id order would give the
  // expected list. The first element fixes the pair type for the braced ones after it.
  for (auto [id, created] : {std::pair{"b", "2024-02"}, {"a", "2024-02"}, {"c", "2024-03"}, {"d", "2024-01"}}) {
    ASSERT_EQ(call("create_interview", {{"interview", interview(id, created)}}), "ok null");
  }
  const shell::CallAnswer answer = world_.answer("list_interviews_for_student", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(answer.ok);
  std::string ids;
  for (const auto& item : answer.value) ids += item["id"].get<std::string>();
  // "c" is newest, "a" and "b" share 2024-02 and fall back to their ids, and "d" is oldest, which
  // gives "cabd".
  EXPECT_EQ(ids, "cabd");
  // A student without interviews gives an empty list and no error.
  EXPECT_EQ(call("list_interviews_for_student", {{"studentId", "s2"}}), "ok []");
}

TEST_P(InterviewCommandsTest, CorruptJsonColumnReadsAsNullAndIsLogged) {
  palisor::testing::ScopedCapture capture;
  ASSERT_EQ(call("create_interview", {{"interview", interview("i1", "c", {{"proseRaw", "text"}})}}), "ok null");
  // Plain SQL is needed to plant the broken text, since the create command writes only well-formed
  // JSON into this column.
  world_.exec(demo(), "UPDATE interviews SET evidence = '{not json' WHERE id = 'i1'");
  const shell::CallAnswer answer = world_.answer("get_interview", {{"id", "i1"}}, demo());
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value["evidence"].is_null());
  // One broken column does not cost the caller the rest of the record.
  EXPECT_EQ(answer.value["proseRaw"], "text");
  const auto errors = capture.sink().messages(logging::Level::Error, "palisor_lib::db::interviews");
  // Exactly one entry is expected, so the intact and the NULL columns must not log anything. Only
  // the start of the message is compared, because the parser's own wording follows it.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("interviews: corrupt JSON in column \"evidence\": ")) << errors[0];
}

TEST_P(InterviewCommandsTest, DeletionsTakeTheirAudioFilesAlong) {
  stdfs::create_directories(folder_);
  for (const char* id : {"one", "two", "three", "bad"}) std::ofstream(wav(id)) << "RIFF";
  for (const char* id : {"one", "two", "three"}) {
    ASSERT_EQ(call("create_interview", {{"interview", interview(id, "c", {{"audioPath", wav(id).string()}})}}),
              "ok null");
  }
  // The stored path "x" does not lead to the planted file, so its removal further down can only
  // come from the id.
  ASSERT_EQ(call("create_interview", {{"interview", interview("bad", "c", {{"audioPath", "x"}})}}), "ok null");
  // A row whose status no longer reads as text can still be deleted, with its file.
  world_.exec(demo(), "UPDATE interviews SET status = x'00ff' WHERE id = 'bad'");
  // Shows that the row really is unreadable through the normal path before the deletion is tried.
  EXPECT_TRUE(call("get_interview", {{"id", "bad"}}).starts_with("err "));
  EXPECT_EQ(call("delete_interview", {{"id", "bad"}}), "ok null");
  EXPECT_FALSE(stdfs::exists(wav("bad")));

  EXPECT_EQ(call("delete_interview", {{"id", "one"}}), "ok null");
  EXPECT_FALSE(stdfs::exists(wav("one")));
  // Deleting an unknown id succeeds and does nothing, just as updating one does.
  EXPECT_EQ(call("delete_interview", {{"id", "ghost"}}), "ok null");
  // Only "two" and "three" are left by now, so this call has to remove several rows and their
  // files at once.
  EXPECT_EQ(call("delete_interviews_for_student", {{"studentId", "s1"}}), "ok null");
  EXPECT_FALSE(stdfs::exists(wav("two")));
  EXPECT_FALSE(stdfs::exists(wav("three")));
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM interviews"), "0");
}

TEST_P(InterviewCommandsTest, RefusedArgumentsNameTheCommand) {
  Json missing = interview("i1");
  missing.erase("status");
  // The outer part names the argument and the command, and the text after the colon is the record
  // reader's own message.
  EXPECT_EQ(call("create_interview", {{"interview", missing}}),
            R"(err "invalid args `interview` for command `create_interview`: missing field `status`")");
  // When the whole argument is absent the cause is worded differently and names the command a
  // second time.
  EXPECT_EQ(call("get_interview", Json::object()),
            R"(err "invalid args `id` for command `get_interview`: command get_interview missing required key id")");
}

TEST(InterviewCommandTableTest, CommandsTakeTheirArgumentsAndDatabase) {
  RecordCommandWorld world{interview_commands()};
  // The reason blocks the real database only: the same call on the demo database still answers
  // below.
  world.dbs().state()->set_unavailability_reason("The database is being restored.");
  EXPECT_EQ(world.call("list_interviews_for_student", {{"studentId", "s1"}}),
            R"(err "The database is being restored.")");
  EXPECT_EQ(world.call("list_interviews_for_student", {{"studentId", "s1"}}, true), "ok []");
  // Only the first 23 characters are compared, which stops one letter before the end of
  // "appDataDir", so the rest of the message may change freely.
  EXPECT_EQ(world.call("sweep_interview_wavs", {{"appDataDir", "relative"}}).substr(0, 23), "err \"refusing appDataDi");
  // The blank in the id is what gets refused, and the message shows the id in escaped quotes.
  EXPECT_EQ(world.call("convert_interview_audio", {{"srcPath", "in.m4a"}, {"interviewId", "a b"}, {"appDataDir", "/x"}}),
            R"(err "invalid interview id: \"a b\"")");
}

}  // namespace
}  // namespace palisor::interviews
