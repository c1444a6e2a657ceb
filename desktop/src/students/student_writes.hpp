// Writing students whole: the insert of create_student (a new row; the timestamps come from the
// column defaults) and the import of a finished record (insert, or overwrite every column but
// id), which carries the record's name into the student's sessions in the same transaction.
// Each selects its connection by `is_demo`, holds it to its end and answers nothing or the
// DbCommandError of the failure. Called on the dispatcher's thread.
#pragma once

#include "db/command_error.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"
#include "students/student_row.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::students {

// The nine values create_student takes; absent is NULL.
struct NewStudent {
  std::string id;
  std::string name;
  std::optional<std::string> school;
  std::optional<std::string> teacher;
  std::optional<std::string> grade;
  std::optional<std::string> notes;
  std::optional<std::string> pronouns;
  std::optional<std::string> group_id;
  std::optional<std::int64_t> group_order;
};

// Inserts the student (an existing id or an unknown group: ConstraintViolation, nothing written).
std::expected<void, db::DbCommandError> insert_student(db::DbState& state, const NewStudent& student, bool is_demo);

// Stores the record as it is (its stamps included; the write-ups as compact JSON text) and sets
// student_name of every session of that id, in one transaction that any failure rolls back.
std::expected<void, db::DbCommandError> import_student(db::DbState& state, const Student& student,
                                                       bool is_demo);

// Sets student_name to `name` on every session of the student `id` (no other column changes).
// The caller holds the connection and its transaction.
std::expected<void, db::SqlError> carry_name_to_sessions(db::Connection& connection, std::string_view id,
                                                         std::string_view name);

}  // namespace palisor::students
