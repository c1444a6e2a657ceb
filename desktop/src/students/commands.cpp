/*
 * Builds the table of student commands that callers invoke by name. Each entry joins a name and a
 * mode with a lambda and a list of descriptors, which supply the lambda's parameters by position:
 * the first descriptor fills the first parameter, and so on. The lambdas hold no rules of their
 * own; they pass the arguments to the functions of this namespace, adapt the result where its type
 * differs, and let errors through unchanged. The isDemo argument goes along in every call to
 * choose the database.
 */
#include "students/commands.hpp"

#include "db/command_error.hpp"
#include "db/state.hpp"
#include "students/student_archive.hpp"
#include "students/student_deletion.hpp"
#include "students/student_json.hpp"
#include "students/student_queries.hpp"
#include "students/student_update.hpp"
#include "students/student_writes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::students {

using command::ListOf;
using command::One;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::OptionalInteger;
using command::OptionalText;
using command::Record;
using command::State;
using command::Text;
using db::DbState;

std::vector<command::CommandSpec> student_commands() {
  std::vector<command::CommandSpec> commands;

  // The id comes from the caller, and success answers no data.
  commands.push_back(command::make_command(
      "create_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, std::string name, std::optional<std::string> school,
         std::optional<std::string> teacher, std::optional<std::string> grade, std::optional<std::string> notes,
         std::optional<std::string> pronouns, std::optional<std::string> group_id,
         std::optional<std::int64_t> group_order, bool is_demo) -> db::DbOutcome<void> {
        // Filled by position, in the member order of NewStudent. Neighbours such as school and
        // teacher have the same type, so swapping two of them would still compile and store values
        // under the wrong member.
        const NewStudent student{std::move(id),    std::move(name),     std::move(school),
                                 std::move(teacher), std::move(grade),  std::move(notes),
                                 std::move(pronouns), std::move(group_id), group_order};
        return insert_student(*db, student, is_demo);
      },
      State<DbState>{}, Text{"id"}, Text{"name"}, OptionalText{"school"}, OptionalText{"teacher"},
      OptionalText{"grade"}, OptionalText{"notes"}, OptionalText{"pronouns"}, OptionalText{"groupId"},
      OptionalInteger<std::int64_t>{"groupOrder"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "get_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) -> db::DbOutcome<std::optional<One<Student>>> {
        auto found = get_student(*db, id, is_demo);
        if (!found) return std::unexpected(std::move(found.error()));
        // A JSON null from get_student means that no student was found. It is answered as an empty
        // optional, which keeps a missing student apart from a database error.
        if (found->is_null()) return std::nullopt;
        return One<Student>(*found);
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  // Both flags are passed on as they come, even when both are set; select_students decides how
  // they combine.
  commands.push_back(command::make_command(
      "list_students", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool include_archived, bool archived_only,
         bool is_demo) -> db::DbOutcome<ListOf<Student>> {
        return select_students(*db, include_archived, archived_only, is_demo);
      },
      State<DbState>{}, OptionalBoolean{"includeArchived"}, OptionalBoolean{"archivedOnly"},
      OptionalBoolean{"isDemo"}));

  // The updates stay raw JSON here, where import_student takes a typed record, so making sense of
  // their keys is left to update_student.
  commands.push_back(command::make_command(
      "update_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, Json updates, bool is_demo) -> db::DbOutcome<void> {
        return update_student(*db, id, updates, is_demo);
      },
      State<DbState>{}, Text{"id"}, JsonValue{"updates"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "archive_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) -> db::DbOutcome<void> {
        return archive_student(*db, id, is_demo);
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "unarchive_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) -> db::DbOutcome<void> {
        return unarchive_student(*db, id, is_demo);
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  // The two trailing parameters of delete_student keep their defaults, so interview audio is
  // removed through the real file system. The counts are turned into JSON only after a successful
  // delete.
  commands.push_back(command::make_command(
      "delete_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) -> db::DbOutcome<One<StudentDeletionCounts>> {
        auto deleted = delete_student(*db, id, is_demo);
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return deleted->to_json();
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  // The lambda receives a finished Student, so the object has been decoded before import_student
  // touches the database.
  commands.push_back(command::make_command(
      "import_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, Student student, bool is_demo) -> db::DbOutcome<void> {
        return import_student(*db, student, is_demo);
      },
      State<DbState>{}, Record<Student>{"student"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::students
