// The work of the interview record commands: store, replace, list and delete interviews on the
// database the caller chose, and hand the ids of deleted interviews that had audio to the guarded
// audio removal once the connection's lock is released. Called on the dispatcher's thread.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"
#include "interviews/interview_record.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::interviews {

// Inserts the interview (no conflict clause: a stored id fails with the engine's UNIQUE message).
std::expected<void, db::SqlError> insert_interview(db::Connection& connection, const Interview& interview);

// Replaces every column of the row with this id; an unknown id changes nothing.
std::expected<void, db::SqlError> replace_interview(db::Connection& connection, const Interview& interview);

// The student's interviews, newest `created_at` first, equal ones by id; the first row that does
// not map fails the whole list.
std::expected<std::vector<Interview>, db::SqlError> list_interviews_for_student(db::Connection& connection,
                                                                                 std::string_view student_id);

// Deletes the interview; when its row had an audio path, its file goes after the lock is released.
// Reads only whether audio_path is set, so a row with an unreadable column can still go.
std::expected<void, std::string> delete_interview(db::DbState& state, const std::string& id, bool is_demo,
                                                  fs::FsOps& files = fs::real_fs(),
                                                  const fs::EnvLookup& env = fs::process_environment());

// Deletes all the student's interviews, then the audio files of those that had an audio path.
std::expected<void, std::string> delete_interviews_for_student(db::DbState& state, const std::string& student_id,
                                                               bool is_demo, fs::FsOps& files = fs::real_fs(),
                                                               const fs::EnvLookup& env = fs::process_environment());

}  // namespace palisor::interviews
