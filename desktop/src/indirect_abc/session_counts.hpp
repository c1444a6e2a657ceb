// The per-session entry counts of one student's indirect ABC sessions: the record, the mapping of
// one row of the counts query and the query itself. The caller holds the connection (its lock in
// DbState); one thread at a time.
#pragma once

#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::indirect_abc {

// One session's summary line.
struct IndirectAbcSessionCount {
  std::string session_id;
  std::int64_t count = 0;                      // entries of the session, 0 or more
  std::optional<std::string> date_min;         // smallest incident date (text order), none without entries
  std::optional<std::string> date_max;         // greatest incident date
  std::optional<std::string> top_setting_key;  // most frequent non-empty setting, ties to the first in text order
};

// The record of the current counts row (session_id TEXT, cnt INTEGER, then three NULL or TEXT
// columns), or the failure of the first column that does not read.
std::expected<IndirectAbcSessionCount, db::SqlError> read_session_count_row(const db::Statement& row);

// One line per session of the student, in the order the database groups them; the first row
// that does not read fails the whole list.
std::expected<std::vector<IndirectAbcSessionCount>, db::SqlError> list_indirect_abc_session_counts(
    db::Connection& connection, std::string_view student_id);

// {"sessionId", "count", "dateMin", "dateMax", "topSettingKey"} in this order, absent values null.
OrderedJson session_count_to_json(const IndirectAbcSessionCount& count);

}  // namespace palisor::indirect_abc
