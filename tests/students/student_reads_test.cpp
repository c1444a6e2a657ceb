// create_student, get_student and list_students: the exact JSON of a fully stored row, the
// write-up columns read as JSON values, the name order with letter case and a non-ASCII initial,
// a list that one unreadable row fails whole, the argument checks of the command layer, and the
// unavailable main database.
#include <gtest/gtest.h>

#include <string>

#include "student_world.hpp"

namespace palisor::students::testing {
namespace {

class StudentReadsTest : public StudentWorld {};

TEST_F(StudentReadsTest, GetAnswersEveryKeyInByteOrderAndReadsWriteUpsAsJson) {
  exec("INSERT INTO groups (id, name) VALUES ('g', 'Group')");
  // The write-up is stored with spaces and "b" before "a" but answered as {"a":[2],"b":1}, which
  // shows it is parsed and written anew, not copied. Text that does not parse is answered as null.
  exec("INSERT INTO students (id, name, school, teacher, grade, notes, pronouns, group_id, group_order, created_at, "
       "updated_at, archived_at, fba_write_up, compare_write_up) VALUES ('full', 'Fay', 'Oak', 'Ms T', '3', "
       "'n \"q\"', 'they', 'g', 7, 'c', 'u', 'a', '{ \"b\": 1, \"a\": [2] }', 'not json')");
  EXPECT_EQ(call("get_student", {{"id", "full"}}),
            R"(ok {"archivedAt":"a","compareWriteUp":null,"createdAt":"c","fbaWriteUp":{"a":[2],"b":1},"grade":"3",)"
            R"("groupId":"g","groupOrder":7,"id":"full","interventions":[],"name":"Fay","notes":"n \"q\"",)"
            R"("pronouns":"they","school":"Oak","teacher":"Ms T","updatedAt":"u"})");
  // An empty object must stay distinct from null, and a quoted JSON string must come back as the
  // bare string.
  exec("UPDATE students SET fba_write_up = '{}', compare_write_up = '\"text\"' WHERE id = 'full'");
  const shell::CallAnswer answer = world_.answer("get_student", {{"id", "full"}});
  EXPECT_EQ(answer.value.at("fbaWriteUp"), shell::Json::object());
  EXPECT_EQ(answer.value.at("compareWriteUp"), "text");
  EXPECT_EQ(call("get_student", {{"id", "nobody"}}), "ok null");

  // The very object get_student answers reads back as a Student (interventions is skipped).
  shell::Json again = answer.value;
  // A new id makes the import add a second row beside 'full'; its group 'g' still exists.
  again["id"] = "copy";
  EXPECT_EQ(call("import_student", {{"student", again}}), "ok null");
  EXPECT_EQ(student("copy", "fba_write_up"), "'{}'");
  EXPECT_EQ(student("copy", "group_order"), "7");
}

TEST_F(StudentReadsTest, ListOrdersNamesFoldingAsciiCaseOnly) {
  // The third name starts with É as its two UTF-8 bytes. Each name also serves as the id, which
  // keeps the ids distinct.
  for (const char* name : {"carol", "\xC3\x89mile", "Bob", "alice"}) {
    EXPECT_EQ(call("create_student", {{"id", name}, {"name", name}}), "ok null");
  }
  const shell::CallAnswer answer = world_.answer("list_students", shell::Json::object());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  std::string names;
  for (const auto& s : answer.value) {
    names += s.at("name").get<std::string>() + ",";
    EXPECT_FALSE(s.contains("interventions"));
  }
  // NOCASE folds only A to Z, so "alice" falls between the fixture's "Ada" and "Bo", and "Bo"
  // precedes "Bob" as its prefix. É begins with byte 0xC3, above every ASCII letter, and so comes
  // last.
  EXPECT_EQ(names, "Ada,alice,Bo,Bob,carol,\xC3\x89mile,");
}

TEST_F(StudentReadsTest, OneUnreadableRowFailsTheWholeList) {
  // The column accepts the text 'x', so the failure comes only when the row is read as a student.
  // archived_at stays NULL, which puts the row in the default list.
  exec("INSERT INTO students (id, name, group_order) VALUES ('bad', 'Bad', 'x')");
  const std::string failed = call("list_students", shell::Json::object());
  // rfind with position 0 tests only for a prefix, leaving the rest of the message free.
  EXPECT_EQ(failed.rfind(R"(err {"code":"SerializationError","message":)", 0), 0u) << failed;
  EXPECT_EQ(call("get_student", {{"id", "bad"}}).rfind(R"(err {"code":"SerializationError")", 0), 0u);
  // The archived list does not include the row, so it still reads.
  EXPECT_EQ(call("list_students", {{"archivedOnly", true}}), "ok []");
}

TEST_F(StudentReadsTest, CreateStoresGivenValuesAndRefusesBadOnes) {
  // `name` has to be present, but it may be empty.
  EXPECT_EQ(call("create_student", {{"id", "min"}, {"name", ""}}), "ok null");
  EXPECT_EQ(student("min", "name"), "''");
  // The comparison is evaluated inside quote(): equal stamps give 1, and a missing stamp would
  // give NULL, so this also proves both were set.
  EXPECT_EQ(student("min", "created_at = updated_at"), "1");
  for (const char* column : {"school", "teacher", "grade", "notes", "pronouns", "group_id", "group_order",
                             "archived_at", "fba_write_up", "compare_write_up"}) {
    EXPECT_EQ(student("min", column), "NULL") << column;
  }

  // Creating an existing id is refused and leaves the stored name as it was, whereas
  // import_student overwrites.
  const std::string twice = call("create_student", {{"id", "min"}, {"name", "Other"}});
  EXPECT_EQ(twice.rfind(R"(err {"code":"ConstraintViolation")", 0), 0u) << twice;
  EXPECT_EQ(student("min", "name"), "''");
  const std::string no_group = call("create_student", {{"id", "g"}, {"name", "G"}, {"groupId", "nope"}});
  EXPECT_EQ(no_group.rfind(R"(err {"code":"ConstraintViolation")", 0), 0u) << no_group;

  // A fraction and a number in quotes are both refused as arguments, so the error is a plain
  // string and not an object with a code.
  for (const shell::Json& order : {shell::Json(2.5), shell::Json("3")}) {
    const std::string refused = call("create_student", {{"id", "f"}, {"name", "F"}, {"groupOrder", order}});
    EXPECT_EQ(refused.rfind("err \"invalid args `groupOrder` for command `create_student`: ", 0), 0u) << refused;
  }
  EXPECT_EQ(call("create_student", {{"name", "F"}}),
            "err \"invalid args `id` for command `create_student`: command create_student missing required key id\"");
  // 'f' stands for the refused group orders and 'g' for the unknown group; neither may leave a
  // row.
  EXPECT_EQ(world_.query(false, "SELECT COUNT(*) FROM students WHERE id IN ('f', 'g')"), "0");
}

TEST_F(StudentReadsTest, UnavailableMainRefusesWhileTheDemonstrationDatabaseWorks) {
  world_.dbs().state()->set_unavailability_reason("The database is being restored.");
  EXPECT_EQ(call("list_students", shell::Json::object()),
            R"(err {"code":"Unavailable","message":"The database is being restored."})");
  // The same arguments succeed below on the demonstration database, so this refusal comes from the
  // state of main and not from the payload.
  EXPECT_EQ(call("import_student", {{"student", {{"id", "x"}, {"name", "X"}, {"createdAt", "c"}, {"updatedAt", "u"}}}}),
            R"(err {"code":"Unavailable","message":"The database is being restored."})");
  EXPECT_EQ(call("import_student", {{"student", {{"id", "x"}, {"name", "X"}, {"createdAt", "c"}, {"updatedAt", "u"}}}},
                 true),
            "ok null");
  EXPECT_EQ(call("get_student", {{"id", "x"}}, true).rfind(R"(ok {"archivedAt":null)", 0), 0u);
}

}  // namespace
}  // namespace palisor::students::testing
