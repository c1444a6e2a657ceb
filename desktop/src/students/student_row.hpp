// The Student record and the reading of one `students` row into it, for the students commands: the mapping of
// the 14-column list by position and the one-row query of get_student. A damaged write-up text
// is dropped without a word (the field is none). Runs on the thread that holds the statement's
// connection; keeps no state.
#pragma once

#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace palisor::students {

struct Student {
  std::string id;
  std::string name;
  std::optional<std::string> school;
  std::optional<std::string> teacher;
  std::optional<std::string> grade;
  std::optional<std::string> notes;
  std::optional<std::string> pronouns;
  std::optional<std::string> group_id;
  std::optional<std::int64_t> group_order;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<Json> fba_write_up;
  std::optional<Json> compare_write_up;
};

// The columns a student statement selects, in the order they are read by position.
inline constexpr std::string_view kStudentRowColumns =
    "id, name, school, teacher, grade, notes, pronouns, group_id, group_order, created_at, updated_at, "
    "archived_at, fba_write_up, compare_write_up";

// The record of the statement's current row, which selects kStudentRowColumns; the first column
// that does not read is the error.
std::expected<Student, db::SqlError> student_from_row(const db::Statement& row);

// The student of the first row of the one-student query for `id` (its single parameter); none
// when it yields no row. Further rows are not read.
std::expected<std::optional<Student>, db::SqlError> query_student_row(db::Statement& statement, std::string_view id);

// The keys of its JSON object (students/student_json.cpp), for the command reference.
std::vector<std::string> record_fields(std::type_identity<Student>);

}  // namespace palisor::students
