// The mapping of an `indirect_abc_sessions` row to IndirectAbcSession. The caller holds the
// statement's connection; one thread at a time.
#pragma once

#include "db/sql_error.hpp"
#include "db/statements.hpp"
#include "indirect_abc/session_record.hpp"

#include <expected>
#include <string_view>

namespace palisor::indirect_abc {

// The columns every session SELECT reads, in the record's declared order.
inline constexpr std::string_view kIndirectAbcSessionColumns =
    "id, student_id, case_id, author_name, author_role, source_form, source_document, date_range_start, "
    "date_range_end, entered_by, entered_at, summary_triggers, summary_stops, summary_get_avoid, behaviors, "
    "form_snapshot, round_status";

// The record of the current row of a query selecting kIndirectAbcSessionColumns: required texts
// must be TEXT, the optional ones NULL or TEXT (the first that does not read fails the row);
// a damaged `behaviors` or `form_snapshot` text is logged and read as absent or null, never a failure.
std::expected<IndirectAbcSession, db::SqlError> indirect_abc_session_from_row(const db::Statement& row);

}  // namespace palisor::indirect_abc
