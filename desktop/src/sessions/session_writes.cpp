/*
 * Writes session rows to SQLite: it inserts new ones, imports full records, deletes, archives and
 * unarchives by id, and moves a student's sessions to another phase. The insert and the import
 * both turn a struct into pairs of column name and SqlValue; the insert then finds the
 * placeholders itself, while the import hands its pairs to db::upsert_row. Deletion and the phase
 * change report success only after their transaction has committed. A failed database step ends
 * the function at once, its SQLite error converted by one shared helper. Success does not say
 * whether a row was changed.
 */
#include "sessions/session_writes.hpp"

#include "checkouts/mark_reviewed.hpp"
#include "db/cached_statements.hpp"
#include "db/json_values.hpp"
#include "db/row_writes.hpp"
#include "db/transaction.hpp"
#include "sessions/session_values.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace palisor::sessions {

namespace {

using db::DbCommandError;
using db::SqlValue;

// The columns of the insert, in the order of its placeholders ?1 … ?36.
constexpr std::array<std::string_view, 36> kInsertColumns = {
    "id",           "student_id",        "student_name",     "date",
    "method",       "behaviors",         "duration",         "interval_count",
    "data",         "phase",             "context",          "session_notes",
    "log_entries",  "abc_entries",       "narrative_entries", "duration_entries",
    "latency_entries", "summary_data",   "activity_log",     "peer_enabled",
    "peer_every_n", "interval_sec",      "source",           "peer_data",
    "frequency_events", "abc_tags",      "activity_set",     "session_code",
    "observation_duration", "prompt_each_interval", "date_only", "latency_stimulus",
    "pauses",       "session_kind",      "teacher",          "refinement_pending"};

// The text is built on the first call and kept in a function-local static, whose initialisation
// C++ makes thread-safe. Later calls return a reference to the same string.
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string columns, placeholders;
    for (std::size_t i = 0; i < kInsertColumns.size(); ++i) {
      if (i > 0) {
        columns += ", ";
        placeholders += ", ";
      }
      columns += kInsertColumns[i];
      // SQLite numbers parameters from 1, so the column at index 0, "id", gets ?1 and the one at
      // index 35, "refinement_pending", gets ?36.
      placeholders += fmt::format("?{}", i + 1);
    }
    // The conflict clause covers a clash on id only. A method that the table's CHECK refuses still
    // makes the statement fail.
    return fmt::format("INSERT INTO sessions ({}) VALUES ({}) ON CONFLICT(id) DO NOTHING", columns, placeholders);
  }();
  return sql;
}

SqlValue flag(bool value) { return SqlValue(std::int64_t{value ? 1 : 0}); }
// Keeps three states apart in the column: absent is NULL, false is 0 and true is 1.
SqlValue flag_or_null(const std::optional<bool>& value) { return value ? flag(*value) : SqlValue(nullptr); }
// Absence is stored as the text of an empty list, not as NULL. A value that is present is
// serialised as it stands, so a JSON null inside the optional does not become "[]".
SqlValue json_or_empty_list(const std::optional<Json>& value) {
  return SqlValue(value ? write_json(*value) : std::string("[]"));
}

DbCommandError sql_failure(const db::SqlError& error) { return db::command_error_from_sqlite(error); }

}  // namespace

std::expected<void, DbCommandError> insert_session(db::DbState& state, const NewSession& s, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Each value is named by its column; the placeholder follows from the column's place.
  const std::pair<std::string_view, SqlValue> values[] = {
      {"id", s.id},
      {"student_id", s.student_id},
      {"student_name", s.student_name},
      {"date", s.date},
      {"method", s.method},
      {"behaviors", json_or_empty_list(s.behaviors)},
      {"duration", db::value_or_null(s.duration)},
      {"observation_duration", db::value_or_null(s.observation_duration)},
      {"session_code", db::value_or_null(s.session_code)},
      {"interval_count", db::value_or_null(s.interval_count)},
      {"data", json_or_empty_list(s.data)},
      {"phase", db::value_or_null(s.phase)},
      {"context", db::value_or_null(s.context)},
      {"session_notes", db::value_or_null(s.session_notes)},
      {"log_entries", db::json_text_or_null(s.log_entries)},
      {"abc_entries", db::json_text_or_null(s.abc_entries)},
      {"narrative_entries", db::json_text_or_null(s.narrative_entries)},
      {"duration_entries", db::json_text_or_null(s.duration_entries)},
      {"latency_entries", db::json_text_or_null(s.latency_entries)},
      {"summary_data", db::json_text_or_null(s.summary_data)},
      {"activity_log", db::json_text_or_null(s.activity_log)},
      {"peer_enabled", flag(s.peer_enabled)},
      {"peer_every_n", db::value_or_null(s.peer_every_n)},
      {"peer_data", db::json_text_or_null(s.peer_data)},
      {"interval_sec", db::value_or_null(s.interval_sec)},
      {"source", db::value_or_null(s.source)},
      {"frequency_events", db::json_text_or_null(s.frequency_events)},
      {"abc_tags", db::json_text_or_null(s.abc_tags)},
      {"activity_set", db::json_text_or_null(s.activity_set)},
      {"prompt_each_interval", flag_or_null(s.prompt_each_interval)},
      {"date_only", flag_or_null(s.date_only)},
      {"latency_stimulus", db::value_or_null(s.latency_stimulus)},
      {"pauses", db::json_text_or_null(s.pauses)},
      {"session_kind", db::value_or_null(s.session_kind)},
      {"teacher", db::value_or_null(s.teacher)},
      {"refinement_pending", db::json_text_or_null(s.refinement_pending)},
  };
  // Stops the build when a column is added to one list but not the other. It compares lengths
  // only, so the names must also be distinct: a repeated one would bind its placeholder twice and
  // leave another without a value.
  static_assert(std::size(values) == kInsertColumns.size());
  auto statement = (*connection)->prepare_cached(insert_sql());
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  for (const auto& [column, value] : values) {
    // The two lists are ordered differently, so the index comes from the name.
    // "observation_duration" is the eighth pair above but sits at index 28 of kInsertColumns, so
    // it binds to ?29.
    const auto at = std::find(kInsertColumns.begin(), kInsertColumns.end(), column);
    // An unknown name is a mistake in the lists, not a database failure, so it is thrown instead
    // of returned. This happens before the execute, so no row has been written.
    if (at == kInsertColumns.end()) throw std::logic_error("insert_session: no placeholder for a column");
    const int index = static_cast<int>(at - kInsertColumns.begin()) + 1;
    if (auto bound = statement->bind(index, value); !bound) return std::unexpected(sql_failure(bound.error()));
  }
  if (auto done = statement->execute(); !done) return std::unexpected(sql_failure(done.error()));
  return {};
}

std::vector<db::ColumnValue> session_column_values(const Session& session) {
  std::vector<db::ColumnValue> values;
  values.reserve(kSessionFieldCount);
  for (const SessionField& field : kSessionFields) {
    // The visit yields a pointer to a member, and the type of that member picks the conversion at
    // compile time. A member type without a branch here ends at the static_assert and fails to
    // compile until one is added.
    SqlValue value = std::visit(
        [&](auto pointer) -> SqlValue {
          const auto& slot = session.*pointer;
          using Slot = std::remove_cvref_t<decltype(slot)>;
          if constexpr (std::is_same_v<Slot, std::string>) {
            return slot;
          } else if constexpr (std::is_same_v<Slot, std::optional<std::string>>) {
            return db::value_or_null(slot);
          } else if constexpr (std::is_same_v<Slot, std::optional<std::int64_t>>) {
            return db::value_or_null(slot);
          } else if constexpr (std::is_same_v<Slot, std::optional<double>>) {
            return db::value_or_null(slot);
          } else if constexpr (std::is_same_v<Slot, bool>) {
            return flag(slot);
          } else if constexpr (std::is_same_v<Slot, std::optional<bool>>) {
            return flag_or_null(slot);
          } else if constexpr (std::is_same_v<Slot, Json>) {
            return slot.is_null() ? SqlValue(nullptr) : SqlValue(write_json(slot));
          } else {
            static_assert(std::is_same_v<Slot, std::optional<Json>>);
            // An absent document and one that holds JSON null both become SQL NULL, so the column
            // never gets the text "null" from here.
            return slot && !slot->is_null() ? SqlValue(write_json(*slot)) : SqlValue(nullptr);
          }
        },
        field.member);
    values.push_back(db::ColumnValue{field.column, std::move(value)});
  }
  return values;
}

// Absent fields are passed on as NULL instead of being left out, so importing over a stored
// session clears the columns that the record lacks.
std::expected<void, DbCommandError> import_session(db::DbState& state, const Session& session, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const std::vector<db::ColumnValue> values = session_column_values(session);
  if (auto done = db::upsert_row(**connection, db::ImportTable::Sessions, values); !done) {
    return std::unexpected(sql_failure(done.error()));
  }
  return {};
}

std::expected<void, DbCommandError> delete_session(db::DbState& state, std::string_view id, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Declared after the connection and therefore destroyed before it, so an early return ends the
  // transaction while its connection is still held.
  auto transaction = db::Transaction::begin(**connection);
  if (!transaction) return std::unexpected(sql_failure(transaction.error()));
  if (auto deleted = db::execute_cached(**connection, "DELETE FROM sessions WHERE id = ?1", {id}); !deleted) {
    return std::unexpected(sql_failure(deleted.error()));
  }
  // Runs on the same connection, which puts the mark inside the open transaction. It also runs
  // when the delete matched no row, since only a failure stops the sequence.
  if (auto marked = checkouts::mark_checkouts_reviewed(**connection, id); !marked) {
    return std::unexpected(sql_failure(marked.error()));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(sql_failure(committed.error()));
  return {};
}

// One UPDATE sets both stamps, and SQLite keeps 'now' constant within a single step, so they are
// equal. Archiving a session again moves archived_at to the new time.
std::expected<void, DbCommandError> archive_session(db::DbState& state, std::string_view id, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto archived = db::execute_cached(
      **connection, "UPDATE sessions SET archived_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1", {id});
  if (!archived) return std::unexpected(sql_failure(archived.error()));
  return {};
}

std::expected<void, DbCommandError> unarchive_session(db::DbState& state, std::string_view id, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto unarchived = db::execute_cached(
      **connection, "UPDATE sessions SET archived_at = NULL, updated_at = datetime('now') WHERE id = ?1", {id});
  if (!unarchived) return std::unexpected(sql_failure(unarchived.error()));
  return {};
}

// Conditions and parameters grow side by side. The plain ? marks are numbered from left to right,
// so each condition with a mark must push its value at the same point, and new_phase comes first
// because SET precedes WHERE.
std::expected<void, DbCommandError> update_session_phases(db::DbState& state, const PhaseChange& change,
                                                          bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto given = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  // Cutting the date to its day keeps the last day whole: "2024-03-05T14:30" compares as
  // "2024-03-05" and passes an end_date of "2024-03-05", while the full text would sort after it.
  // The bounds themselves are not cut, so they must be plain days. Both strings are static, so the
  // views in conditions stay valid.
  static const std::string from_day = fmt::format("substr(date, 1, {}) >= ?", kDayLength);
  static const std::string to_day = fmt::format("substr(date, 1, {}) <= ?", kDayLength);
  std::vector<std::string_view> conditions = {"student_id = ?", from_day};
  std::vector<std::string_view> parameters = {change.new_phase, change.student_id, change.start_date};
  if (given(change.end_date)) {
    conditions.push_back(to_day);
    parameters.push_back(*change.end_date);
  }
  if (given(change.context)) {
    // Sessions without a context pass whichever context is asked for. SQLite's built-in LOWER
    // folds ASCII letters only, so accented letters must match in case.
    conditions.push_back("(context IS NULL OR context = '' OR LOWER(context) = LOWER(?))");
    parameters.push_back(*change.context);
  }
  if (given(change.old_phase)) {
    // Unlike the context, the old phase is compared with its exact case. Sessions without a phase
    // are moved as well.
    conditions.push_back("(phase IS NULL OR phase = '' OR phase = ?)");
    parameters.push_back(*change.old_phase);
  } else {
    // Without an old phase, a session that already has a phase is left alone. This condition has
    // no mark, so no parameter is pushed.
    conditions.push_back("(phase IS NULL OR phase = '')");
  }
  // With only end_date given, the marks take new_phase, student_id, start_date and end_date as 1
  // to 4, and the phase condition closes the WHERE without one.
  const std::string sql = fmt::format("UPDATE sessions SET phase = ?, updated_at = datetime('now') WHERE {}",
                                      fmt::join(conditions, " AND "));
  auto statement = (*connection)->prepare(sql);
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (auto bound = statement->bind_text(static_cast<int>(i + 1), parameters[i]); !bound) {
      return std::unexpected(sql_failure(bound.error()));
    }
  }
  // Begun only after preparing and binding have succeeded, so a failure there leaves no
  // transaction to undo.
  auto transaction = db::Transaction::begin(**connection);
  if (!transaction) return std::unexpected(sql_failure(transaction.error()));
  if (auto done = statement->execute(); !done) return std::unexpected(sql_failure(done.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(sql_failure(committed.error()));
  return {};
}

}  // namespace palisor::sessions
