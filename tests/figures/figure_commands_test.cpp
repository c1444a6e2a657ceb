// The figure commands through the dispatcher on both real databases: the stored document and its
// participant index, the list orders, re-saves that move or shrink a figure, the document checks
// in their order, a failing index write rolled back, stored text that does not parse, and the
// demonstration database while the main one is unavailable.
#include "figures/commands.hpp"

#include "core/json.hpp"
#include "db/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::figures {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// A minimal valid document with the given id, filing student and participants.
Json figure(const std::string& id, const std::string& filing, Json participants) {
  return {{"id", id}, {"filingStudentId", filing}, {"participantStudentIds", std::move(participants)}};
}

class FigureCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  std::string save(const Json& document) { return call("save_figure", {{"figure", document}}); }
  std::string query(const std::string& sql) { return world_.query(demo(), sql); }
  // The participant rows of one figure, "student,student" in student order.
  std::string participants(const std::string& id) {
    return query("SELECT COALESCE(group_concat(student_id, ','), '') FROM (SELECT student_id FROM "
                 "figure_participants WHERE figure_id = '" + id + "' ORDER BY student_id)");
  }
  // The ids a list command answers for the student, in its order.
  std::string listed(const std::string& command, const std::string& student) {
    const shell::CallAnswer answer = world_.answer(command, {{"studentId", student}}, demo());
    if (!answer.ok) return "err " + answer.value.dump();
    std::string ids;
    for (const auto& document : answer.value) ids += (ids.empty() ? "" : ",") + document["id"].get<std::string>();
    return ids;
  }
  std::string by_case_file(const std::string& student) { return listed("list_figures_by_case_file", student); }
  std::string by_participant(const std::string& student) { return listed("list_figures_by_participant", student); }

  RecordCommandWorld world_{figure_commands()};
};

TEST_P(FigureCommandsTest, SavedDocumentsComeBackWholeWithAnIndexOfDistinctParticipants) {
  // Members the core does not know, keys out of order, repeated participants.
  const Json document = Json::parse(R"({"title":"Hits","series":[{"z":1,"a":2.5}],"id":"f2",
      "filingStudentId":"s1","participantStudentIds":["s1","s1","s2"]})");
  EXPECT_EQ(save(document), "ok null");
  EXPECT_EQ(save(figure("f1", "s1", Json::array({"s2"}))), "ok null");
  EXPECT_EQ(save(figure("f0", "s2", Json::array({"s1"}))), "ok null");

  EXPECT_EQ(query("SELECT content FROM figures WHERE id = 'f2'"),
            R"({"filingStudentId":"s1","id":"f2","participantStudentIds":["s1","s1","s2"],"series":[{"a":2.5,"z":1}],"title":"Hits"})");
  EXPECT_EQ(query("SELECT filing_student_id FROM figures WHERE id = 'f2'"), "s1");
  EXPECT_EQ(participants("f2"), "s1,s2");

  const shell::CallAnswer got = world_.answer("get_figure", {{"id", "f2"}}, demo());
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_EQ(Json(got.value), document);

  EXPECT_EQ(by_case_file("s1"), "f1,f2");
  EXPECT_EQ(by_case_file("s2"), "f0");
  EXPECT_EQ(by_participant("s1"), "f0,f2");
  EXPECT_EQ(by_participant("s2"), "f1,f2");
  // The listed documents are the stored ones, not only their ids.
  const shell::CallAnswer listed = world_.answer("list_figures_by_case_file", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(Json(listed.value[1]), document);

  // Nothing reached the other database; a student with no figures lists an empty array.
  EXPECT_EQ(world_.call("get_figure", {{"id", "f2"}}, !demo()), "ok null");
  EXPECT_EQ(world_.call("list_figures_by_case_file", {{"studentId", "s1"}}, !demo()), "ok []");
  EXPECT_EQ(call("list_figures_by_case_file", {{"studentId", "nobody"}}), "ok []");
  EXPECT_EQ(call("list_figures_by_participant", {{"studentId", "nobody"}}), "ok []");
}

TEST_P(FigureCommandsTest, ListOrderIsTheBytewiseOrderOfTheIds) {
  for (const char* id : {"b", "B", "a", "aa", "_"}) ASSERT_EQ(save(figure(id, "s1", Json::array({"s2"}))), "ok null");
  EXPECT_EQ(by_case_file("s1"), "B,_,a,aa,b");
  EXPECT_EQ(by_participant("s2"), "B,_,a,aa,b");
}

TEST_P(FigureCommandsTest, AResaveReplacesTheDocumentAndRebuildsItsIndex) {
  ASSERT_EQ(save(figure("f1", "s1", Json::array({"s1", "s2"}))), "ok null");

  // Moved to another case file, with the filing student no longer taking part.
  Json moved = figure("f1", "s2", Json::array({"s1"}));
  moved["note"] = "v2";
  EXPECT_EQ(save(moved), "ok null");
  EXPECT_EQ(by_case_file("s1"), "");
  EXPECT_EQ(by_case_file("s2"), "f1");
  EXPECT_EQ(by_participant("s2"), "");
  EXPECT_EQ(by_participant("s1"), "f1");
  EXPECT_EQ(call("get_figure", {{"id", "f1"}}),
            R"(ok {"filingStudentId":"s2","id":"f1","note":"v2","participantStudentIds":["s1"]})");

  // An empty participant list removes every row of the earlier save.
  EXPECT_EQ(save(figure("f1", "s2", Json::array())), "ok null");
  EXPECT_EQ(participants("f1"), "");
  EXPECT_EQ(by_participant("s1"), "");
  EXPECT_EQ(query("SELECT COUNT(*) FROM figures"), "1");

  // Participants need no student row; a space-only id is a valid, untrimmed id.
  EXPECT_EQ(save(figure(" ", "ghost", Json::array({"ghost", " "}))), "ok null");
  EXPECT_EQ(by_participant("ghost"), " ");
  EXPECT_EQ(call("get_figure", {{"id", " "}}),
            R"(ok {"filingStudentId":"ghost","id":" ","participantStudentIds":["ghost"," "]})");
}

TEST_P(FigureCommandsTest, DocumentChecksFailInTheirOrderAndWriteNothing) {
  ASSERT_EQ(save(figure("f1", "s1", Json::array({"s1"}))), "ok null");
  const std::string stored = query("SELECT content FROM figures");
  const std::string id_message = R"(err "figure.id must be a non-empty string")";
  const std::string filing_message = R"(err "figure.filingStudentId must be a non-empty string")";
  const std::string array_message = R"(err "figure.participantStudentIds must be an array")";
  const std::string element_message = R"(err "figure.participantStudentIds must contain only non-empty strings")";

  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, id_message},
      {Json::array({"f1", "s1", Json::array()}), id_message},
      {"f1", id_message},
      {Json::parse(R"({"filingStudentId":"s1","participantStudentIds":7})"), id_message},
      {figure("", "s1", Json::array()), id_message},
      {Json::parse(R"({"id":1,"filingStudentId":"s1","participantStudentIds":[]})"), id_message},
      {Json::parse(R"({"id":"f1","participantStudentIds":[]})"), filing_message},
      {figure("f1", "", Json::array({""})), filing_message},
      {Json::parse(R"({"id":"f1","filingStudentId":"s2"})"), array_message},
      {figure("f1", "s2", nullptr), array_message},
      {figure("f1", "s2", "s1"), array_message},
      {figure("f1", "s2", Json::array({"s2", 3})), element_message},
      {figure("f1", "s2", Json::array({"s2", ""})), element_message},
      {figure("f1", "s2", Json::array({nullptr})), element_message},
  };
  for (const auto& [document, message] : cases) {
    EXPECT_EQ(save(document), message) << document.dump();
  }
  // The earlier save is untouched, index included.
  EXPECT_EQ(query("SELECT COUNT(*) FROM figures"), "1");
  EXPECT_EQ(query("SELECT content FROM figures"), stored);
  EXPECT_EQ(participants("f1"), "s1");

  EXPECT_EQ(call("save_figure", Json::object()),
            R"(err "invalid args `figure` for command `save_figure`: command save_figure missing required key figure")");
  EXPECT_EQ(call("get_figure", {{"id", 5}}).rfind("err \"invalid args `id` for command `get_figure`", 0), 0u);
}

TEST_P(FigureCommandsTest, AFailingIndexWriteRollsTheWholeSaveBack) {
  ASSERT_EQ(save(figure("f1", "s1", Json::array({"s1"}))), "ok null");
  const std::string stored = query("SELECT content FROM figures");
  world_.exec(demo(), "CREATE TRIGGER refuse_boom BEFORE INSERT ON figure_participants WHEN NEW.student_id = 'boom' "
                      "BEGIN SELECT RAISE(ABORT, 'participant refused'); END");

  EXPECT_EQ(save(figure("f1", "s2", Json::array({"s2", "boom"}))), R"(err "participant refused")");
  EXPECT_EQ(query("SELECT content FROM figures"), stored);
  EXPECT_EQ(participants("f1"), "s1");
  EXPECT_EQ(save(figure("f9", "s2", Json::array({"boom"}))), R"(err "participant refused")");
  EXPECT_EQ(query("SELECT COUNT(*) FROM figures"), "1");
  // The connection is left outside any transaction: the next save works and stays.
  EXPECT_EQ(save(figure("f2", "s2", Json::array({"s2"}))), "ok null");
  EXPECT_EQ(by_participant("s2"), "f2");
}

TEST_P(FigureCommandsTest, DeleteRemovesTheDocumentAndItsIndexAndAcceptsUnknownIds) {
  ASSERT_EQ(save(figure("f1", "s1", Json::array({"s1", "s2"}))), "ok null");
  ASSERT_EQ(save(figure("f2", "s1", Json::array({"s2"}))), "ok null");
  EXPECT_EQ(call("delete_figure", {{"id", "f1"}}), "ok null");
  EXPECT_EQ(call("delete_figure", {{"id", "f1"}}), "ok null");
  EXPECT_EQ(call("get_figure", {{"id", "f1"}}), "ok null");
  EXPECT_EQ(participants("f1"), "");
  EXPECT_EQ(by_case_file("s1"), "f2");
  EXPECT_EQ(by_participant("s2"), "f2");
  EXPECT_EQ(call("get_figure", {{"id", "never"}}), "ok null");
}

TEST_P(FigureCommandsTest, StoredTextThatDoesNotParseFailsEveryReadThatMeetsIt) {
  ASSERT_EQ(save(figure("f1", "s1", Json::array({"s1"}))), "ok null");
  world_.exec(demo(), "INSERT INTO figures (id, filing_student_id, content) VALUES ('f2', 's1', '{\"id\":')");
  world_.exec(demo(), "INSERT INTO figure_participants (figure_id, student_id) VALUES ('f2', 's2')");
  const std::string reader_message = "err " + Json(parse_json("{\"id\":").error()).dump();

  EXPECT_EQ(call("get_figure", {{"id", "f2"}}), reader_message);
  EXPECT_EQ(call("list_figures_by_case_file", {{"studentId", "s1"}}), reader_message);
  EXPECT_EQ(call("list_figures_by_participant", {{"studentId", "s2"}}), reader_message);
  // Reads that do not meet it still work, and the row is left as it was.
  EXPECT_EQ(by_participant("s1"), "f1");
  EXPECT_EQ(query("SELECT content FROM figures WHERE id = 'f2'"), "{\"id\":");
}

INSTANTIATE_TEST_SUITE_P(MainAndDemo, FigureCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

TEST(FigureUnavailableTest, TheDemoDatabaseWorksWhileTheMainOneIsUnavailable) {
  RecordCommandWorld world{figure_commands()};
  world.dbs().state()->set_unavailability_reason("The records are being restored. Try again shortly.");
  const std::string refused = R"(err "The records are being restored. Try again shortly.")";

  // The refusal comes before the document is looked at.
  EXPECT_EQ(world.call("save_figure", {{"figure", "not a figure"}}), refused);
  EXPECT_EQ(world.call("save_figure", {{"figure", figure("f1", "s1", Json::array())}}), refused);
  EXPECT_EQ(world.call("get_figure", {{"id", "f1"}}), refused);
  EXPECT_EQ(world.call("delete_figure", {{"id", "f1"}}), refused);
  EXPECT_EQ(world.call("list_figures_by_case_file", {{"studentId", "s1"}}), refused);
  EXPECT_EQ(world.call("list_figures_by_participant", {{"studentId", "s1"}}), refused);

  EXPECT_EQ(world.call("save_figure", {{"figure", figure("f1", "s1", Json::array({"s2"}))}}, true), "ok null");
  EXPECT_EQ(world.call("list_figures_by_participant", {{"studentId", "s2"}}, true),
            R"(ok [{"filingStudentId":"s1","id":"f1","participantStudentIds":["s2"]}])");
  EXPECT_EQ(world.call("delete_figure", {{"id", "f1"}}, true), "ok null");
  EXPECT_EQ(world.call("list_figures_by_case_file", {{"studentId", "s1"}}, true), "ok []");
}

}  // namespace
}  // namespace palisor::figures
