/*
 * Converts a Student to and from JSON. One field table drives the reading side and the list of
 * known keys, while student_to_json spells out the same keys by hand. A new member therefore has
 * to be added in both places, or it will be read but not written.
 */
#include "students/student_json.hpp"

#include "ai_inputs/described_keys.hpp"
#include "ai_inputs/record_reader.hpp"
#include "db/json_values.hpp"

#include <tuple>
#include <utility>

namespace palisor::ai_inputs {

// Has to stand above the functions that use it, since a specialization must be declared before its
// first use.
template <>
struct RecordFields<students::Student> {
  using R = students::Student;
  static constexpr std::string_view name = "Student";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      optional("school", &R::school),
      optional("teacher", &R::teacher),
      optional("grade", &R::grade),
      optional("notes", &R::notes),
      optional("pronouns", &R::pronouns),
      optional("groupId", &R::group_id),
      optional("groupOrder", &R::group_order),
      required("createdAt", &R::created_at),
      required("updatedAt", &R::updated_at),
      optional("archivedAt", &R::archived_at),
      optional("fbaWriteUp", &R::fba_write_up),
      optional("compareWriteUp", &R::compare_write_up),
  };
};

}  // namespace palisor::ai_inputs

namespace palisor::students {

std::vector<std::string> record_fields(std::type_identity<Student>) {
  return ai_inputs::described_keys<Student>();
}

// An optional without a value is written as null, not left out, so the object has the same
// fourteen keys for every student.
Json student_to_json(const Student& s) {
  return Json{
      {"id", s.id},
      {"name", s.name},
      {"school", db::json_or_null(s.school)},
      {"teacher", db::json_or_null(s.teacher)},
      {"grade", db::json_or_null(s.grade)},
      {"notes", db::json_or_null(s.notes)},
      {"pronouns", db::json_or_null(s.pronouns)},
      {"groupId", db::json_or_null(s.group_id)},
      {"groupOrder", db::json_or_null(s.group_order)},
      {"createdAt", s.created_at},
      {"updatedAt", s.updated_at},
      {"archivedAt", db::json_or_null(s.archived_at)},
      {"fbaWriteUp", db::json_or_null(s.fba_write_up)},
      {"compareWriteUp", db::json_or_null(s.compare_write_up)},
  };
}

std::expected<Student, std::string> student_from_json(Json& value) {
  return ai_inputs::read_described<Student>(value);
}

}  // namespace palisor::students

namespace palisor {
// Lets generic code that calls read_record decode a Student. The named parameter is an lvalue, so
// it can bind to the Json& that student_from_json takes.
template <>
std::expected<students::Student, std::string> read_record<students::Student>(Json&& value) {
  return students::student_from_json(value);
}
}  // namespace palisor
