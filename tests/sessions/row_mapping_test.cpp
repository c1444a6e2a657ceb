// The row mapping of sessions and students by column position, on rows of the real schema: the
// read kinds of flags, optional flags, reals and write-ups, and the one-row queries with their
// no-row outcome and parameter-count errors.
#include "db/state.hpp"
#include "sessions/session_row.hpp"
#include "students/student_row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_sink.hpp"
#include "session_world.hpp"

namespace palisor::sessions::testing {
namespace {

// Calls query_session_row directly on a prepared statement, without the dispatcher, so the tests
// see typed fields and the raw SqlError. read_planted returns the outcome as it is, for failures
// too; planted unwraps it for tests that expect a row.
class RowMappingTest : public SessionWorld {
 protected:
  // The session "r" read back after planting it with `columns` set to `values`.
  std::expected<std::optional<Session>, db::SqlError> read_planted(const std::string& columns,
                                                                   const std::string& values) {
    // Clearing the table first lets one test plant "r" many times without the ids colliding.
    dbs_.exec(false, "DELETE FROM sessions;" + plant_plain("r", "2024-01-01", columns, values));
    auto connection = db::select_connection(*dbs_.state(), false);
    auto statement = (*connection)->prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns));
    // The result has two layers: an error when the read fails, and an empty optional when it
    // succeeds without finding a row.
    return query_session_row(*statement, "r");
  }

  Session planted(const std::string& columns, const std::string& values) {
    auto read = read_planted(columns, values);
    // If read holds a value here, the failure can only be an empty optional, hence "no row";
    // otherwise the error carries its own message.
    EXPECT_TRUE(read && *read) << (read ? "no row" : read.error().message);
    // The expectation above does not stop the test, so a default Session is returned and the
    // caller's comparisons can still run. read is tested before *read, because an error has no
    // value to look into.
    return read && *read ? std::move(**read) : Session{};
  }
};

TEST_F(RowMappingTest, FlagsOptionalFlagsAndTheRealColumnRead) {
  struct Case {
    const char* stored;
    bool peer;
    std::optional<bool> flag;
  };
  // Any nonzero integer counts as true, including 2 and -1. Null means absent for the two optional
  // flags and is kept apart from false.
  for (const Case& c : std::vector<Case>{{"NULL", false, std::nullopt}, {"0", false, false}, {"1", true, true},
                                         {"2", true, true}, {"-1", true, true}, {"7", true, true}}) {
    SCOPED_TRACE(c.stored);
    // peer_enabled cannot store null, so the "NULL" case plants 0 there and expects false.
    const std::string peer = std::string(c.stored) == "NULL" ? "0" : c.stored;  // NOT NULL column
    Session s = planted(", peer_enabled, prompt_each_interval, date_only",
                        fmt::format(", {}, {}, {}", peer, c.stored, c.stored));
    EXPECT_EQ(s.peer_enabled, c.peer);
    EXPECT_EQ(s.prompt_each_interval, c.flag);
    EXPECT_EQ(s.date_only, c.flag);
  }
  EXPECT_EQ(planted(", observation_duration", ", 90").observation_duration, 90.0);
  EXPECT_EQ(planted(", observation_duration", ", 90.5").observation_duration, 90.5);
  EXPECT_EQ(planted(", duration", ", 12.0").duration, 12);  // INTEGER affinity stores the integer 12
}

TEST_F(RowMappingTest, NullsReadAsAbsentAndRequiredTextsRefuseThem) {
  // An explicit null overrides the column default. data is a plain document and not an optional,
  // so it holds a JSON null.
  Session s = planted(", data", ", NULL");
  EXPECT_TRUE(s.data.is_null());
  EXPECT_EQ(s.behaviors, Json::array());  // the column default
  EXPECT_FALSE(s.log_entries.has_value());
  EXPECT_FALSE(s.session_notes.has_value());
  EXPECT_FALSE(s.duration.has_value());

  auto connection = db::select_connection(*dbs_.state(), false);
  // CREATE TABLE AS copies the column names but neither constraints nor defaults, so this copy can
  // take the null id that the real table would refuse. WHERE 0 leaves it empty. A temporary table
  // belongs to its connection, so the later statement must be prepared on the same one.
  ASSERT_TRUE((*connection)->execute_batch("CREATE TEMP TABLE loose AS SELECT * FROM sessions WHERE 0"));
  ASSERT_TRUE((*connection)->execute_batch(
      "INSERT INTO loose (id, student_id, student_name, date, method, created_at, updated_at, behaviors) "
      "VALUES (NULL, 's', 'n', 'd', 'ABC', 'c', 'u', '[]')"));
  // The condition gives the statement the one parameter query_session_row binds; with "x" bound it
  // holds for the planted row.
  auto statement = (*connection)->prepare(fmt::format("SELECT {} FROM loose WHERE ?1 IS NOT NULL", kSessionColumns));
  auto read = query_session_row(*statement, "x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Invalid column type Null at index: 0, name: id");
}

TEST_F(RowMappingTest, TheOneRowQueryChecksItsParameterAndTheColumns) {
  dbs_.exec(false, plant_plain("r", "2024-01-01"));
  auto connection = db::select_connection(*dbs_.state(), false);
  auto one = [&](const std::string& sql) {
    auto statement = (*connection)->prepare(sql);
    EXPECT_TRUE(statement) << sql;
    return query_session_row(*statement, "r");
  };
  const std::string columns(kSessionColumns);
  // AND 0 rules out the row while keeping one parameter, which separates "no row" from a wrong
  // parameter count.
  auto missing = one("SELECT " + columns + " FROM sessions WHERE id = ?1 AND 0");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // A matching row exists, but the count is checked against the single bound id, so the query is
  // refused and not run unbound.
  auto none = one("SELECT " + columns + " FROM sessions");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Wrong number of parameters passed to query. Got 1, needed 0");
  auto two = one("SELECT " + columns + " FROM sessions WHERE id = ?1 AND ?2 IS NULL");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Wrong number of parameters passed to query. Got 1, needed 2");
  // A wrong parameter count maps to Other, while a row that does not fit the mapping, as below,
  // maps to SerializationError.
  EXPECT_EQ(db::command_error_from_sqlite(two.error()).code, db::DbCommandError::Code::Other);
  // Indexes 0 and 1 are there, so the mapping fails when it reaches a column past the two
  // selected.
  auto short_row = one("SELECT id, student_id FROM sessions WHERE id = ?1");
  ASSERT_FALSE(short_row);
  EXPECT_EQ(db::command_error_from_sqlite(short_row.error()).code, db::DbCommandError::Code::SerializationError);
  EXPECT_TRUE(short_row.error().message.starts_with("Invalid column index: ")) << short_row.error().message;
}

class StudentRowTest : public SessionWorld {
 protected:
  // The update hits stu-1 whatever id is read, and its changes last through the test. An empty
  // clause skips it, since SET without an assignment is not valid SQL.
  std::expected<std::optional<students::Student>, db::SqlError> read(const std::string& set_clause,
                                                                     const std::string& id = "stu-1") {
    if (!set_clause.empty()) dbs_.exec(false, "UPDATE students SET " + set_clause + " WHERE id = 'stu-1'");
    auto connection = db::select_connection(*dbs_.state(), false);
    auto statement =
        (*connection)->prepare(fmt::format("SELECT {} FROM students WHERE id = ?1", students::kStudentRowColumns));
    return students::query_student_row(*statement, id);
  }
};

TEST_F(StudentRowTest, WriteUpsParseQuietlyAndTheRestReadsByKind) {
  palisor::testing::ScopedCapture capture;
  // Covers three outcomes: a null text is absent, '{}' parses to an empty object, and prose that
  // is not JSON reads as absent.
  auto student = read("school = NULL, pronouns = 'they', group_order = 3, fba_write_up = '{}', "
                      "compare_write_up = 'plain prose'");
  ASSERT_TRUE(student && *student);
  EXPECT_EQ((*student)->id, "stu-1");
  EXPECT_EQ((*student)->name, "Ada");
  EXPECT_FALSE((*student)->school.has_value());
  EXPECT_EQ((*student)->pronouns, "they");
  EXPECT_EQ((*student)->group_order, 3);
  EXPECT_EQ((*student)->fba_write_up, Json::object());
  EXPECT_FALSE((*student)->compare_write_up.has_value());
  EXPECT_EQ((*read("fba_write_up = '', compare_write_up = NULL"))->fba_write_up, std::nullopt);
  // Unlike the JSON columns of a session, a write-up that does not parse leaves no log record.
  EXPECT_TRUE(capture.sink().records().empty());

  auto real = read("group_order = 2.5");
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message, "Invalid column type Real at index: 8, name: group_order");
  // stu-1 still holds the unreadable 2.5, but no row matches stu-9, so no column is read and the
  // result is a success without a student.
  auto nobody = read("", "stu-9");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(nobody->has_value());
}

}  // namespace
}  // namespace palisor::sessions::testing
