// The mapping of an `indirect_abc_entries` row to IndirectAbcEntry. The caller holds the
// statement's connection; one thread at a time.
#pragma once

#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"
#include "indirect_abc/entry_record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::indirect_abc {

// The columns every entry SELECT reads, in table order (the last four differ from field order).
inline constexpr std::string_view kEntryColumns =
    "id, session_id, student_id, case_id, incident_date, incident_time, setting, antecedent_categories, "
    "antecedent_note, behavior, severity, consequence_categories, consequence_note, flagged_terms, created_at, "
    "updated_at, behavior_ids, setting_note";

// The record of the current row of a query selecting kEntryColumns: required texts must be TEXT,
// optional ones NULL or TEXT (the first that does not read fails the row); damaged JSON texts are
// logged and read as an empty array (categories), null (flagged terms) or none (behaviour ids).
std::expected<IndirectAbcEntry, db::SqlError> indirect_abc_entry_from_row(const db::Statement& row);

// The behaviour ids of a parsed `behavior_ids` column: none stays none; a value that is not an
// array of strings (the JSON null of a damaged text included) is logged at ERROR and read as none.
std::optional<std::vector<std::string>> behavior_ids_from_json(std::optional<Json> value);

}  // namespace palisor::indirect_abc
