// Shared row operations of the data commands: the insert-or-replace of the import commands and the
// row count of the statistics command. Table and column names come only from the closed lists
// below, never from a caller's text, and every value is bound as a parameter.
// The caller holds the connection (its lock in DbState) for the call; any thread.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace palisor::db {

// The tables of the database.
enum class Table {
  SchemaVersion, Settings, Groups, Students, Rooms, StudentDefinitions, StudentAbcTags, StudentFbaClaims,
  Sessions, Portraits, Interventions, PlannedObservations, Figures, FigureParticipants, IndirectAbcSessions,
  IndirectAbcEntries, Interviews, CheckedOutObservations, DiscardedBundles,
};

// The table's name in SQL ("students", "planned_observations", …).
std::string_view table_name(Table table);

// The tables whose rows the import commands replace.
enum class ImportTable { Students, Sessions, PlannedObservations };

namespace row_names {

inline constexpr std::array<std::string_view, 14> kStudentColumns = {
    "id", "name", "school", "teacher", "grade", "notes", "group_id", "group_order", "created_at", "updated_at",
    "archived_at", "pronouns", "fba_write_up", "compare_write_up"};

inline constexpr std::array<std::string_view, 57> kSessionColumns = {
    "id", "student_id", "student_name", "date", "method", "behaviors", "duration", "interval_count", "data",
    "phase", "context", "session_notes", "created_at", "updated_at", "archived_at", "log_entries", "abc_entries",
    "narrative_entries", "duration_entries", "latency_entries", "summary_data", "ai_summary", "function_analysis",
    "contextualized_analysis", "session_digest", "activity_log", "hashtag_events", "peer_enabled", "peer_every_n",
    "write_up_draft", "write_up_plain_text", "write_up_template_id", "write_up_updated_at", "write_up_status",
    "interval_sec", "ai_validation_state", "source", "session_digest_version", "peer_data", "frequency_events",
    "abc_tags", "activity_set", "session_code", "observation_duration", "write_up_title", "prompt_each_interval",
    "date_only", "ai_summary_model", "latency_stimulus", "session_digest_key", "pauses", "session_kind", "teacher",
    "ai_summary_source_hash", "raster_view_mode", "duration_view_mode", "refinement_pending"};

inline constexpr std::array<std::string_view, 18> kPlannedObservationColumns = {
    "id", "student_id", "student_name", "method", "activity", "target_minutes", "time_of_day", "time_end",
    "days_of_week", "scheduled_date", "rationale", "sort_order", "status", "completed_session_id",
    "calendar_event_id", "created_at", "updated_at", "deadline_date"};

// Whether `name` is a column of `table`.
constexpr bool is_column_of(ImportTable table, std::string_view name) {
  auto in = [name](const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
  switch (table) {
    case ImportTable::Students: return in(kStudentColumns);
    case ImportTable::Sessions: return in(kSessionColumns);
    case ImportTable::PlannedObservations: return in(kPlannedObservationColumns);
  }
  return false;
}

// Whether `name` is a column of any import table.
constexpr bool is_import_column(std::string_view name) {
  return is_column_of(ImportTable::Students, name) || is_column_of(ImportTable::Sessions, name) ||
         is_column_of(ImportTable::PlannedObservations, name);
}

}  // namespace row_names

// A column name of the import tables, written in the program's own text: the constructor runs at
// compile time, so a name outside the lists (or one made at run time) does not compile.
class ImportColumn {
 public:
  consteval ImportColumn(const char* name) : name_(name) {  // NOLINT: implicit from a literal on purpose
    if (!row_names::is_import_column(name_)) throw "not a column of an import table";
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// One (column, value) pair of a replaced row.
struct ColumnValue {
  ImportColumn column;
  SqlValue value;
};

// Inserts the row, or replaces every listed column except "id" of the stored row with the same
// id ("INSERT INTO {table} ({columns}) VALUES (?1, …) ON CONFLICT(id) DO UPDATE SET c = excluded.c,
// …"); columns not listed keep their stored values. Answers the number of changed rows. A column
// that belongs to another import table is refused before anything runs.
std::expected<std::int64_t, SqlError> upsert_row(Connection& connection, ImportTable table,
                                                 std::span<const ColumnValue> values);

// The row count of the table; 0 when the database has no such table.
std::expected<std::int64_t, SqlError> count_table_rows(Connection& connection, Table table);

}  // namespace palisor::db
