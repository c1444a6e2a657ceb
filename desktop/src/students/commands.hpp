// The student commands: create_student, get_student, list_students, update_student,
// archive_student, unarchive_student, delete_student and import_student. Each runs at once on the
// dispatcher's thread and answers JSON or a DbCommandError object.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::students {

std::vector<command::CommandSpec> student_commands();

}  // namespace palisor::students
