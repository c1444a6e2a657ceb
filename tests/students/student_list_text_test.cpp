// list_students, written row by row as text, against the answer built as a tree of
// student_to_json objects and written by the shell: byte for byte, over rows holding every kind
// of value.
#include "db/query_rows.hpp"
#include "db/state.hpp"
#include "students/student_json.hpp"
#include "students/student_row.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "student_world.hpp"

namespace palisor::students::testing {
namespace {

class StudentListTextTest : public StudentWorld {
 protected:
  // Builds the expected text by a second route: the rows `tail` selects from the main database
  // become a Json array first, and the whole array is dumped at once. `tail` carries its own FROM,
  // WHERE and ORDER BY, so filter and order are spelled out here too.
  std::string tree_text(const std::string& tail) {
    auto connection = db::select_connection(*world_.dbs().state(), false);
    EXPECT_TRUE(connection);
    auto statement = (*connection)->prepare("SELECT " + std::string(students::kStudentRowColumns) + " " + tail);
    EXPECT_TRUE(statement);
    auto students = db::collect_rows(*statement, students::student_from_row);
    EXPECT_TRUE(students);
    Json list = Json::array();
    for (const Student& student : *students) list.push_back(student_to_json(student));
    // With -1 the dump is compact, with false non-ASCII characters stay raw, and `replace` turns
    // invalid UTF-8 into U+FFFD instead of throwing.
    return OrderedJson(list).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
};

TEST_F(StudentListTextTest, TheListIsTheTreeBuiltAnswerByteForByte) {
  exec("INSERT INTO groups (id, name) VALUES ('g', 'Group')");
  exec("INSERT INTO students (id, name, school, teacher, grade, notes, pronouns, group_id, group_order, created_at, "
       "updated_at, archived_at, fba_write_up, compare_write_up) VALUES "
       "('texts', 'Zoë 名前 🙂', 'a\u2028b\u2029c', 'tab' || char(9) || char(1), '\"q\" \\', 'é', NULL, 'g', "
       "9223372036854775807, 'c', 'u', NULL, '{\"z\":\"\\u2028\",\"a\":[1e999,-1e999,18446744073709551615,0.1,2.0]}', "
       "'\"text\"'), "
       "('numbers', 'Nu', NULL, NULL, NULL, NULL, NULL, NULL, -9223372036854775808, 'c', 'u', 'gone', "
       "'123456789012345678901234567890', 'not json')");
  for (const auto& [args, tail] : std::vector<std::pair<shell::Json, std::string>>{
           {shell::Json::object(), "FROM students WHERE archived_at IS NULL ORDER BY name COLLATE NOCASE"},
           {{{"includeArchived", true}}, "FROM students ORDER BY name COLLATE NOCASE"},
           {{{"archivedOnly", true}}, "FROM students WHERE archived_at IS NOT NULL ORDER BY name COLLATE NOCASE"}}) {
    SCOPED_TRACE(args.dump());
    const shell::CallAnswer answer = world_.answer("list_students", args);
    // `written` must hold a value before the next line dereferences it.
    ASSERT_TRUE(answer.ok && answer.written) << answer.value.dump();
    EXPECT_EQ(answer.written->joined(), tree_text(tail));
  }
}

}  // namespace
}  // namespace palisor::students::testing
