// The statements on the `interviews` table that the interview commands and the deletion of a
// student rely on. Each runs on the connection its caller holds, inside whatever transaction the
// caller has open, binds its parameters as text and answers a database failure unchanged.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "interviews/interview_record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::interviews {

// The interview with this id, or none when no row has it.
std::expected<std::optional<Interview>, db::SqlError> find_interview(db::Connection& connection, std::string_view id);

// The ids of the student's interviews that have an audio path, in the engine's row order.
std::expected<std::vector<std::string>, db::SqlError> list_student_interview_audio_ids(db::Connection& connection,
                                                                                       std::string_view student_id);

// Deletes the student's interview rows (no file is touched); answers how many went.
std::expected<std::int64_t, db::SqlError> delete_student_interview_rows(db::Connection& connection,
                                                                        std::string_view student_id);

// The ids of every interview of this database that has an audio path.
std::expected<std::vector<std::string>, db::SqlError> list_interview_audio_ids(db::Connection& connection);

}  // namespace palisor::interviews
