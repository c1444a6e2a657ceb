// The session lists, written row by row as text, against the answer built as a tree of
// session_to_json objects and written by the shell: byte for byte, over rows holding every kind
// of value.
#include "db/state.hpp"
#include "sessions/session_json.hpp"
#include "sessions/session_queries.hpp"
#include "sessions/session_row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_world.hpp"

namespace palisor::sessions::testing {
namespace {

class ListTextTest : public SessionWorld {
 protected:
  void SetUp() override {
    SessionWorld::SetUp();
    dbs_.exec(false, kPlantGolden);
    // Every optional column null.
    dbs_.exec(false, plant_plain("nulls", "2024-01-01"));
    // Texts beyond ASCII: accents, CJK, an emoji, the line and paragraph separators, control bytes.
    dbs_.exec(false, plant_plain("texts", "2024-01-02", ", session_notes, context, behaviors, data",
                                 ", 'Zoë 名前 🙂 a\u2028b\u2029c' || char(1) || char(9) || char(10) || '\"\\', "
                                 "'tab' || char(9) || char(127), "
                                 "'[\"x\\u2028y\", \"\u2028\", \"\\u0000\", \"é\"]', '{\"名\":\"\\ud83d\\ude42\"}'"));
    // Integers at the edges of 64 bits and beyond, reals in every form, and numbers that are not
    // finite: an infinite REAL column, and infinities in a JSON text (which the reader refuses, so
    // the column reads as damaged).
    dbs_.exec(false, plant_plain("numbers", "2024-01-03",
                                 ", duration, interval_count, peer_every_n, observation_duration, interval_sec, data, "
                                 "summary_data, pauses",
                                 ", 9223372036854775807, -9223372036854775808, 0, 9e999, -1, "
                                 "'{\"big\":18446744073709551615,\"huge\":123456789012345678901234567890,"
                                 "\"neg\":-9223372036854775808}', "
                                 "'[0.1, 2.0, -0.0, 1e-7, 5e20, 1e300, 123456789.125]', '[1e999, -1e999]'"));
    dbs_.exec(false, plant_plain("reals", "2024-01-04", ", observation_duration", ", 0.1"));
    dbs_.exec(false, plant_plain("negative-infinity", "2024-01-05", ", observation_duration", ", -9e999"));
    // A damaged JSON text and one nested too deep read as null.
    dbs_.exec(false, plant_plain("damaged", "2024-01-06", ", behaviors, pauses",
                                 ", '{not json', '" + std::string(200, '[') + std::string(200, ']') + "'"));
    dbs_.exec(false,
              "INSERT INTO sessions (id, student_id, student_name, date, method, created_at, updated_at) VALUES "
              "('other', 'stu-2', 'Bo', '2024-01-07', 'ABC', 'c', 'u');");
  }

  // Today's answer: each row read into a Session, made an object by session_to_json, gathered into
  // one array and written as the shell writes a reply's value.
  std::string tree_text(const std::string& where, const std::string& student_id = "") {
    auto connection = db::select_connection(*dbs_.state(), false);
    EXPECT_TRUE(connection);
    auto statement = (*connection)->prepare(fmt::format("SELECT {} FROM sessions {} ORDER BY date DESC", kSessionColumns, where));
    EXPECT_TRUE(statement);
    if (!student_id.empty()) {
      EXPECT_TRUE(statement->bind_text(1, student_id));
    }
    OrderedJson list = OrderedJson::array();
    while (*statement->step()) list.push_back(session_to_json(*session_from_row(*statement)));
    return list.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }

  std::string written_text(const std::string& command, const Json& args) {
    const shell::CallAnswer answer = call(command, args);
    EXPECT_TRUE(answer.ok) << write_json(answer.value);
    if (!answer.written) {
      ADD_FAILURE() << command << " did not answer written text";
      return {};
    }
    return answer.written->joined();
  }
};

TEST_F(ListTextTest, EveryListIsTheTreeBuiltAnswerByteForByte) {
  const std::string all = written_text("list_sessions", {{"includeArchived", true}});
  EXPECT_EQ(all, tree_text(""));
  EXPECT_NE(all.find("\"observationDuration\":null"), std::string::npos);  // the infinite REAL
  EXPECT_NE(all.find("\"big\":18446744073709551615"), std::string::npos);
  EXPECT_NE(all.find("\u2028"), std::string::npos);

  EXPECT_EQ(written_text("list_sessions", Json::object()), tree_text("WHERE archived_at IS NULL"));
  EXPECT_EQ(written_text("list_sessions", {{"archivedOnly", true}}), tree_text("WHERE archived_at IS NOT NULL"));
  EXPECT_EQ(written_text("list_sessions_for_student", {{"studentId", "stu-1"}, {"includeArchived", true}}),
            tree_text("WHERE student_id = ?1", "stu-1"));
  EXPECT_EQ(written_text("list_sessions_for_student", {{"studentId", "stu-2"}}),
            tree_text("WHERE archived_at IS NULL AND student_id = ?1", "stu-2"));
  EXPECT_EQ(written_text("list_sessions_for_student", {{"studentId", "nobody"}}), "[]");
}

}  // namespace
}  // namespace palisor::sessions::testing
