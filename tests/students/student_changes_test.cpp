// update_student, archive_student, unarchive_student and import_student: the update's key table
// and binding by JSON kind, its refusals (nothing written, every list still readable), the
// archive stamps that sessions follow, the import's overwrite and its JSON reader, and the
// rollback of both transactions when the sessions statement fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "student_world.hpp"

namespace palisor::students::testing {
namespace {

// Commands run through the student world, and the tests then read single columns of students and
// sessions directly, written as SQL literals: quoted text, bare numbers, or NULL. Two fixed points
// make changes visible: reset_stamp gives updated_at a known value, and planted sessions show
// whether a change reached beyond the student. To test rollback, a trigger lets the student
// statement pass and makes the sessions statement after it fail. The import tests use the same
// helpers with whole records.
class StudentChangesTest : public StudentWorld {
 protected:
  std::string update(const shell::Json& updates, const std::string& id = "s1") {
    return call("update_student", {{"id", id}, {"updates", updates}});
  }
  // With a fixed value in place, any new stamp shows as a difference and no test depends on the
  // clock.
  void reset_stamp() { exec("UPDATE students SET updated_at = 'old' WHERE id = 's1'"); }
  // Makes every sessions name change fail, so the second statement of a transaction fails.
  void fail_session_renames() {
    // The trigger fires per row and only for updates that name student_name, so a session must be
    // planted first, and other updates pass. ABORT undoes only the failing statement; undoing the
    // student change before it is left to the command's own rollback.
    exec("CREATE TRIGGER no_rename BEFORE UPDATE OF student_name ON sessions BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
};

TEST_F(StudentChangesTest, UpdateBindsEachValueByItsKind) {
  struct Case {
    shell::Json updates;
    std::string column;
    std::string stored;
  };
  // Ordinary text columns take a string as it is, and other kinds as their text: true becomes
  // 'true', and the largest unsigned 64-bit number keeps all its digits. The write-up columns hold
  // JSON text, so "abc" is stored with its quotes, while a null is a real NULL and not the text
  // null.
  const std::vector<Case> cases = {
      {{{"groupOrder", 3}}, "group_order", "3"},
      {{{"groupOrder", nullptr}}, "group_order", "NULL"},
      {{{"notes", true}}, "notes", "'true'"},
      {{{"notes", 2.5}}, "notes", "'2.5'"},
      {{{"notes", 18446744073709551615ull}}, "notes", "'18446744073709551615'"},
      {{{"school", 12}}, "school", "'12'"},  // a TEXT column keeps an integer as its text
      {{{"pronouns", {"she", "her"}}}, "pronouns", "'[\"she\",\"her\"]'"},
      {{{"fbaWriteUp", {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}}}, "fba_write_up", "'{\"a\":{\"c\":3,\"d\":2},\"b\":1}'"},
      {{{"compareWriteUp", "abc"}}, "compare_write_up", "'\"abc\"'"},
      {{{"fbaWriteUp", nullptr}}, "fba_write_up", "NULL"},
      {{{"archivedAt", "2024-01-01"}}, "archived_at", "'2024-01-01'"},
  };
  for (const Case& c : cases) {
    // The round before has stamped the row, so the known value has to be put back each time.
    reset_stamp();
    EXPECT_EQ(update(c.updates), "ok null") << c.updates.dump();
    EXPECT_EQ(student("s1", c.column), c.stored) << c.updates.dump();
    EXPECT_NE(student("s1", "updated_at"), "'old'") << c.updates.dump();
  }
  // The write-ups read back as the values given.
  const shell::CallAnswer answer = world_.answer("get_student", {{"id", "s1"}});
  // The JSON quotes stored around abc are undone on reading.
  EXPECT_EQ(answer.value.at("compareWriteUp"), "abc");
  EXPECT_EQ(answer.value.at("fbaWriteUp"), nullptr);
  // archivedAt sets the student's column alone.
  plant_session("x", "s1");
  // The session stays active, unlike after archive_student, which stamps the sessions too.
  EXPECT_EQ(update({{"archivedAt", "stamp"}}), "ok null");
  EXPECT_EQ(session("x", "archived_at"), "NULL");
}

TEST_F(StudentChangesTest, UpdateRefusalsWriteNothing) {
  plant_session("x", "s1");
  // The known stamp and the session planted above are the witnesses: if one of the refused updates
  // wrote something, the checks at the end would see it.
  reset_stamp();
  const std::string none = R"(err {"code":"Other","message":"update_student: no recognized fields in updates"})";
  EXPECT_EQ(update(shell::Json::object()), none);
  // The id and both time stamps cannot be set through an update, and keys are case-sensitive, so
  // "Name" is not "name". With no usable key left, the call is refused.
  EXPECT_EQ(update({{"id", "s9"}, {"createdAt", "c"}, {"updatedAt", "u"}, {"Name", "N"}}), none);
  EXPECT_EQ(update(shell::Json::array({1})), R"(err {"code":"Other","message":"updates must be a JSON object"})");
  EXPECT_EQ(update(nullptr), R"(err {"code":"Other","message":"updates must be a JSON object"})");

  // Group order must fit a signed 64-bit integer. 9223372036854775808 is one above the largest,
  // 1e300 is a floating-point number, and true does not count as 1.
  for (const shell::Json& order : {shell::Json(2.5), shell::Json("x"), shell::Json(true), shell::Json(1e300),
                                   shell::Json(9223372036854775808ull)}) {
    // A valid school travels with the bad value, so a command that wrote key by key would leave
    // 'changed' behind.
    const std::string refused = update({{"school", "changed"}, {"groupOrder", order}});
    EXPECT_EQ(refused.rfind(R"(err {"code":"Other","message":"update_student: `groupOrder` must be )", 0), 0u)
        << refused;
  }
  for (const shell::Json& name : {shell::Json(5), shell::Json({"N"}), shell::Json(false)}) {
    const std::string refused = update({{"name", name}, {"school", "changed"}});
    EXPECT_EQ(refused.rfind(R"(err {"code":"Other","message":"update_student: `name` must be a string)", 0), 0u)
        << refused;
  }
  // A null name gets past the check for a string and is stopped by the database, hence the other
  // error code.
  const std::string null_name = update({{"name", nullptr}, {"school", "changed"}});
  EXPECT_EQ(null_name.rfind(R"(err {"code":"ConstraintViolation")", 0), 0u) << null_name;
  // A rename together with a group that does not exist: the transaction leaves the student and
  // its sessions as they were.
  const std::string no_group = update({{"name", "New"}, {"groupId", "nope"}});
  EXPECT_EQ(no_group.rfind(R"(err {"code":"ConstraintViolation")", 0), 0u) << no_group;

  EXPECT_EQ(student("s1", "name"), "'Ada'");
  EXPECT_EQ(student("s1", "school"), "NULL");
  EXPECT_EQ(student("s1", "group_order"), "NULL");
  EXPECT_EQ(student("s1", "updated_at"), "'old'");
  // Planted sessions carry the name 'old', not the student's, so a rename that slipped through
  // would show as 'New'.
  EXPECT_EQ(session("x", "student_name"), "'old'");
  // Both list forms must still read all their rows, which a value of the wrong type in a column
  // could prevent.
  for (const shell::Json& filter : {shell::Json::object(), shell::Json{{"includeArchived", true}}}) {
    EXPECT_EQ(call("list_students", filter).rfind("ok [", 0), 0u);
  }
  // An id that names no student is no failure.
  EXPECT_EQ(update({{"name", "Ghost"}}, "nobody"), "ok null");
}

TEST_F(StudentChangesTest, RenameRollsBackWhenTheSessionsFail) {
  plant_session("x", "s1");
  fail_session_renames();
  const std::string failed = update({{"name", "New"}});
  EXPECT_EQ(failed, R"(err {"code":"ConstraintViolation","message":"boom"})");
  EXPECT_EQ(student("s1", "name"), "'Ada'");
  // The trigger is still in place, so this success proves that an update without a name leaves the
  // sessions' names alone.
  EXPECT_EQ(update({{"grade", "5"}}), "ok null");  // no rename, no sessions statement
}

TEST_F(StudentChangesTest, ArchiveKeepsTheFirstStampAndUnarchiveReturnsOnlyItsSessions) {
  plant_session("early", "s1");
  exec("UPDATE students SET archived_at = '2024-01-01 00:00:00' WHERE id = 's1'");  // already archived
  EXPECT_EQ(call("archive_student", {{"id", "s1"}}), "ok null");
  EXPECT_EQ(student("s1", "archived_at"), "'2024-01-01 00:00:00'");
  // The session takes the student's existing stamp and not the current time. Unarchiving relies on
  // the two being equal.
  EXPECT_EQ(session("early", "archived_at"), "'2024-01-01 00:00:00'");
  // A session made active again in between takes the first stamp on a second archive.
  plant_session("late", "s1");
  plant_session("same", "s1", "'2024-01-01 00:00:00'");  // archived alone within the same second
  // Its stamp differs from the student's, which marks it as archived on its own; neither a second
  // archive nor the unarchive may touch it.
  plant_session("alone", "s1", "'2023-05-05 00:00:00'");
  EXPECT_EQ(call("archive_student", {{"id", "s1"}}), "ok null");
  EXPECT_EQ(session("late", "archived_at"), "'2024-01-01 00:00:00'");
  EXPECT_EQ(session("alone", "archived_at"), "'2023-05-05 00:00:00'");
  // All rows get a known stamp, so the counts below catch a change in any row of either table.
  exec("UPDATE students SET updated_at = 'old'; UPDATE sessions SET updated_at = 'old'");

  EXPECT_EQ(call("unarchive_student", {{"id", "s1"}}), "ok null");
  EXPECT_EQ(student("s1", "archived_at"), "NULL");
  // Sessions come back by equal stamp alone. "same" therefore returns although it was archived
  // separately, because its stamp cannot be told from the student's.
  for (const char* id : {"early", "late", "same"}) EXPECT_EQ(session(id, "archived_at"), "NULL") << id;
  EXPECT_EQ(session("alone", "archived_at"), "'2023-05-05 00:00:00'");
  // Zero rows differ, so unarchiving leaves updated_at alone, in students as well as in sessions.
  EXPECT_EQ(world_.query(false, "SELECT COUNT(*) FROM students WHERE updated_at <> 'old'"), "0");
  EXPECT_EQ(world_.query(false, "SELECT COUNT(*) FROM sessions WHERE updated_at <> 'old'"), "0");

  // Unarchiving an active student changes nothing; an unknown id is no failure.
  EXPECT_EQ(call("unarchive_student", {{"id", "s1"}}), "ok null");
  EXPECT_EQ(session("alone", "archived_at"), "'2023-05-05 00:00:00'");
  EXPECT_EQ(call("archive_student", {{"id", "nobody"}}), "ok null");
  EXPECT_EQ(call("unarchive_student", {{"id", "nobody"}}), "ok null");
  EXPECT_EQ(call("archive_student", {}),
            "err \"invalid args `id` for command `archive_student`: command archive_student missing required key id\"");
}

TEST_F(StudentChangesTest, ImportOverwritesEveryColumnAndCarriesTheName) {
  exec("INSERT INTO groups (id, name) VALUES ('g', 'G')");
  // These columns are filled so the import has something to clear: the record leaves out school
  // and archivedAt and gives groupId as null.
  exec("UPDATE students SET school = 'Oak', group_id = 'g', archived_at = 'a', fba_write_up = '{}' WHERE id = 's1'");
  for (const char* id : {"x1", "x2", "x3"}) plant_session(id, "s1");
  plant_session("y", "s2");
  const shell::Json record = {{"id", "s1"},          {"name", "Ada L"},
                              {"createdAt", "c2"},   {"updatedAt", "u2"},
                              {"groupId", nullptr},  {"fbaWriteUp", "abc"},
                              {"compareWriteUp", {{"b", 1}, {"a", 2}}}};
  // Importing the same record twice must give the same result: one student row, with its sessions
  // still attached.
  for (int run = 0; run < 2; ++run) EXPECT_EQ(call("import_student", {{"student", record}}), "ok null");
  EXPECT_EQ(world_.query(false, "SELECT COUNT(*) FROM students WHERE id = 's1'"), "1");
  // A key missing from the record clears its column, unlike in an update, where columns not named
  // keep their values.
  EXPECT_EQ(student("s1", "school"), "NULL");
  EXPECT_EQ(student("s1", "group_id"), "NULL");
  EXPECT_EQ(student("s1", "archived_at"), "NULL");
  EXPECT_EQ(student("s1", "created_at"), "'c2'");
  EXPECT_EQ(student("s1", "fba_write_up"), "'\"abc\"'");
  EXPECT_EQ(student("s1", "compare_write_up"), "'{\"a\":2,\"b\":1}'");
  for (const char* id : {"x1", "x2", "x3"}) {
    EXPECT_EQ(session(id, "student_name"), "'Ada L'") << id;
    // The sessions take the new name only; the record's "u2" goes to the student and not to them.
    EXPECT_EQ(session(id, "updated_at"), "'u'") << id;
  }
  EXPECT_EQ(session("y", "student_name"), "'old'");

  // An archived record keeps the sessions active.
  shell::Json archived = record;
  archived["archivedAt"] = "z";
  // Only the student gets the stamp 'z'. Stamping the sessions as well is the work of
  // archive_student, not of the import.
  EXPECT_EQ(call("import_student", {{"student", archived}}), "ok null");
  EXPECT_EQ(student("s1", "archived_at"), "'z'");
  EXPECT_EQ(session("x1", "archived_at"), "NULL");
}

TEST_F(StudentChangesTest, ImportFailuresLeaveEverythingAsItWas) {
  plant_session("x", "s1");
  shell::Json record = {{"id", "s1"}, {"name", "New"}, {"createdAt", "c"}, {"updatedAt", "u"}, {"groupId", "nope"}};
  const std::string no_group = call("import_student", {{"student", record}});
  EXPECT_EQ(no_group.rfind(R"(err {"code":"ConstraintViolation")", 0), 0u) << no_group;

  // Without the unknown group the student statement succeeds, so the failure now comes from the
  // sessions and the rollback has something to undo.
  record.erase("groupId");
  fail_session_renames();
  EXPECT_EQ(call("import_student", {{"student", record}}), R"(err {"code":"ConstraintViolation","message":"boom"})");
  EXPECT_EQ(student("s1", "name"), "'Ada'");
  EXPECT_EQ(session("x", "student_name"), "'old'");
}

TEST_F(StudentChangesTest, ImportReaderRefusesWhatIsNotAStudent) {
  const std::string prefix = "err \"invalid args `student` for command `import_student`: ";
  // These four keys are enough for a valid record, so each refusal below comes from the one thing
  // changed. The last call, with one optional key added, is accepted.
  const shell::Json base = {{"id", "n"}, {"name", "N"}, {"createdAt", "c"}, {"updatedAt", "u"}};
  // Each call starts from a fresh copy of the base, so changes do not add up.
  auto with = [&](const char* key, const shell::Json& value) {
    shell::Json record = base;
    record[key] = value;
    return call("import_student", {{"student", record}});
  };
  shell::Json no_created = base;
  no_created.erase("createdAt");
  EXPECT_EQ(call("import_student", {{"student", no_created}}), prefix + "missing field `createdAt`\"");
  EXPECT_EQ(with("groupOrder", 2.5).rfind(prefix, 0), 0u);
  EXPECT_EQ(with("name", 5).rfind(prefix, 0), 0u);
  EXPECT_EQ(with("school", true).rfind(prefix, 0), 0u);
  // A student may also be given as an array with its fields by position, and then the length must
  // be exactly 14.
  EXPECT_EQ(call("import_student", {{"student", shell::Json::array({"n", "N", nullptr})}}),
            prefix + "invalid length 3, expected struct Student with 14 elements\"");
  // The values stand in their proper places, "c" and "u" tenth and eleventh, so the one element
  // too many is the only thing to refuse.
  shell::Json fifteen = shell::Json::array({"n", "N", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            "c", "u", nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(call("import_student", {{"student", fifteen}}).rfind(prefix + "invalid length 15", 0), 0u);
  const std::string text = call("import_student", {{"student", "n"}});
  EXPECT_NE(text.find("expected struct Student"), std::string::npos) << text;
  EXPECT_EQ(call("import_student", shell::Json::object()),
            "err \"invalid args `student` for command `import_student`: command import_student missing required key "
            "student\"");
  // This has to come before the accepted import below, which creates a student with this same id.
  EXPECT_EQ(world_.query(false, "SELECT COUNT(*) FROM students WHERE id = 'n'"), "0");
  // -3 and a present null are fine.
  EXPECT_EQ(with("groupOrder", -3), "ok null");
  // Negative orders are allowed and stored as they are; the reader asks for an integer, not a
  // position counted from zero.
  EXPECT_EQ(student("n", "group_order"), "-3");
}

}  // namespace
}  // namespace palisor::students::testing
