// The JSON forms of a Student: the object the commands answer (all fourteen keys, in byte order
// of their names) and the reader of the `student` argument of import_student (an object by
// exact key, or an array of the fourteen values in declared order). Pure functions, any thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"
#include "students/student_row.hpp"

#include <expected>
#include <string>

namespace palisor::students {

// The student's JSON object: every key present (null for none), groupOrder an integer, the
// write-ups as the JSON values they hold.
Json student_to_json(const Student& student);

// The record from its JSON object or 14-element array, or the reader's message ("missing field
// `createdAt`", "invalid type: floating point `2.5`, expected i64", "invalid length 3, expected
// struct Student with 14 elements", …). Keys outside the record are skipped; null is none.
std::expected<Student, std::string> student_from_json(Json& value);

}  // namespace palisor::students

namespace palisor {
// The `student` argument of import_student, read by student_from_json.
template <>
std::expected<students::Student, std::string> read_record<students::Student>(Json&& value);
}  // namespace palisor
