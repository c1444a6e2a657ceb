/*
 * A row becomes a Student in two stages: all fourteen columns are read first, then the two
 * write-up texts are parsed. The one-student query binds and steps its statement, then hands the
 * current row to the same mapping.
 */
#include "students/student_row.hpp"

#include "sessions/json_columns.hpp"
#include "sessions/session_row.hpp"

#include <utility>

namespace palisor::students {

namespace {

// Moves a read value into `out`, or keeps its error in `fault`; answers whether it read.
template <class T>
bool take(std::expected<T, db::SqlError> read, T& out, std::optional<db::SqlError>& fault) {
  if (!read) {
    fault = std::move(read.error());
    return false;
  }
  out = std::move(*read);
  return true;
}

}  // namespace

std::expected<Student, db::SqlError> student_from_row(const db::Statement& row) {
  Student s;
  std::optional<db::SqlError> fault;
  std::optional<std::string> fba, compare;
  // The && chain stops at the first column that fails. If name (1) does not read, columns 2 to 13
  // are never touched and fault holds the error of name. The positions must follow
  // kStudentRowColumns.
  const bool read = take(row.text(0), s.id, fault) && take(row.text(1), s.name, fault) &&
                    take(row.optional_text(2), s.school, fault) && take(row.optional_text(3), s.teacher, fault) &&
                    take(row.optional_text(4), s.grade, fault) && take(row.optional_text(5), s.notes, fault) &&
                    take(row.optional_text(6), s.pronouns, fault) && take(row.optional_text(7), s.group_id, fault) &&
                    take(row.optional_int64(8), s.group_order, fault) && take(row.text(9), s.created_at, fault) &&
                    take(row.text(10), s.updated_at, fault) && take(row.optional_text(11), s.archived_at, fault) &&
                    take(row.optional_text(12), fba, fault) && take(row.optional_text(13), compare, fault);
  // Dereferencing is valid here, since read is false only after take has set fault.
  if (!read) return std::unexpected(std::move(*fault));
  // Parsed only after every column has read, so a column error still fails the row while
  // unparsable text does not.
  s.fba_write_up = sessions::parse_optional_json_quietly(std::move(fba));
  s.compare_write_up = sessions::parse_optional_json_quietly(std::move(compare));
  return s;
}

std::expected<std::optional<Student>, db::SqlError> query_student_row(db::Statement& statement, std::string_view id) {
  auto row = sessions::bind_id_and_step(statement, id);
  if (!row) return std::unexpected(std::move(row.error()));
  // The step succeeded but gave no row, which must be told apart before student_from_row reads the
  // current one.
  if (!*row) return std::optional<Student>{};
  auto student = student_from_row(statement);
  if (!student) return std::unexpected(std::move(student.error()));
  return std::optional<Student>(std::move(*student));
}

}  // namespace palisor::students
