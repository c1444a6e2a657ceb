// Archiving and unarchiving a student together with the sessions that follow it: a session
// follows its student when its archived_at holds exactly the student's stamp. Each runs its two
// statements in one transaction on the connection `is_demo` selects and answers nothing or the
// DbCommandError of the failure; neither touches updated_at. Called on the dispatcher's thread.
#pragma once

#include "db/command_error.hpp"
#include "db/state.hpp"

#include <expected>
#include <string_view>

namespace palisor::students {

// Stamps the student with datetime('now') unless it is archived already (the first stamp stays),
// then gives every active session of the student that stamp.
std::expected<void, db::DbCommandError> archive_student(db::DbState& state, std::string_view id, bool is_demo);

// Makes active the sessions of the student whose stamp equals the student's, then the student;
// sessions archived with another stamp stay archived.
std::expected<void, db::DbCommandError> unarchive_student(db::DbState& state, std::string_view id, bool is_demo);

}  // namespace palisor::students
