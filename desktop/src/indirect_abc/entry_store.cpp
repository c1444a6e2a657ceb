/*
 * Keeps entries in their table. Create and update share one path: the JSON-valued fields become
 * text first, so a category value that is not an array ends the call before any statement runs,
 * and then one list of values is bound to the chosen statement. The queries select kEntryColumns
 * and map each row through indirect_abc_entry_from_row. A new column therefore touches both write
 * statements, the value list, the column list and the row mapping together.
 */
#include "indirect_abc/entry_store.hpp"

#include "db/json_values.hpp"
#include "db/query_rows.hpp"
#include "db/row_writes.hpp"
#include "indirect_abc/category_text.hpp"
#include "indirect_abc/entry_row.hpp"
#include "indirect_abc/json_columns.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace palisor::indirect_abc {
namespace {

// Parameter numbers equal column positions, which here follow kEntryColumns: created_at is ?15,
// updated_at ?16, behavior_ids ?17 and setting_note ?18.
constexpr std::string_view kInsertEntry =
    "INSERT INTO indirect_abc_entries (id, session_id, student_id, case_id, incident_date, incident_time, setting, "
    "antecedent_categories, antecedent_note, behavior, severity, consequence_categories, consequence_note, "
    "flagged_terms, created_at, updated_at, behavior_ids, setting_note)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// Leaving out created_at moves the later parameters down by one against the insert: updated_at is
// ?15, behavior_ids ?16 and setting_note ?17. The id stays ?1, though it is used last, so that
// both statements can share the start of the value list.
constexpr std::string_view kUpdateEntry =
    "UPDATE indirect_abc_entries SET session_id = ?2, student_id = ?3, case_id = ?4, incident_date = ?5, "
    "incident_time = ?6, setting = ?7, antecedent_categories = ?8, antecedent_note = ?9, behavior = ?10, "
    "severity = ?11, consequence_categories = ?12, consequence_note = ?13, flagged_terms = ?14, updated_at = ?15, "
    "behavior_ids = ?16, setting_note = ?17\n"
    "         WHERE id = ?1";

// The texts of the four JSON-valued fields as their columns hold them.
struct JsonTexts {
  // The category columns always get a text, so plain strings do; the two optional fields below
  // need a value that can also be SQL NULL.
  std::string antecedent;
  std::string consequence;
  db::SqlValue flagged_terms;
  db::SqlValue behavior_ids;
};

// The conversions shared by create and update, the antecedent categories first.
std::expected<JsonTexts, std::string> json_texts(const IndirectAbcEntry& entry) {
  // Checked before the consequence categories, so when both are not arrays the message concerns
  // the antecedent ones.
  auto antecedent = json_array_to_text(entry.antecedent_categories);
  if (!antecedent) return std::unexpected(std::move(antecedent.error()));
  auto consequence = json_array_to_text(entry.consequence_categories);
  if (!consequence) return std::unexpected(std::move(consequence.error()));
  // Stays SQL NULL for an unset list. An empty list is written as the text [], which keeps the two
  // apart when the row is read back.
  db::SqlValue behavior_ids = nullptr;
  if (entry.behavior_ids) behavior_ids = write_json(Json(*entry.behavior_ids));
  return JsonTexts{std::move(*antecedent), std::move(*consequence), db::json_text_or_null(entry.flagged_terms),
                   std::move(behavior_ids)};
}

enum class Write { Insert, Update };

// Converts the JSON-valued fields and runs the statement with its values bound in table order:
// all eighteen for the insert; for the update every one but created_at, ?1 being the id.
std::expected<void, std::string> write_entry(db::Connection& connection, const IndirectAbcEntry& entry, Write write) {
  // Runs before anything touches the database, so a failed conversion leaves the stored row as it
  // was.
  auto texts = json_texts(entry);
  if (!texts) return std::unexpected(std::move(texts.error()));
  using db::value_or_null;
  // These fourteen values are ?1 to ?14 in both statements; their order is the binding order, and
  // moving one would store it in another column.
  std::vector<db::SqlValue> values = {entry.id,
                                      entry.session_id,
                                      entry.student_id,
                                      value_or_null(entry.case_id),
                                      entry.incident_date,
                                      value_or_null(entry.incident_time),
                                      entry.setting,
                                      std::move(texts->antecedent),
                                      value_or_null(entry.antecedent_note),
                                      entry.behavior,
                                      value_or_null(entry.severity),
                                      std::move(texts->consequence),
                                      value_or_null(entry.consequence_note),
                                      std::move(texts->flagged_terms)};
  // Gives the insert its eighteenth value and leaves the update with seventeen. Pushed for the
  // update as well, created_at would land in ?15, which is updated_at there, and shift the values
  // after it.
  if (write == Write::Insert) values.emplace_back(entry.created_at);
  values.emplace_back(entry.updated_at);
  values.push_back(std::move(texts->behavior_ids));
  values.push_back(value_or_null(entry.setting_note));
  auto written = db::execute_bound(connection, write == Write::Insert ? kInsertEntry : kUpdateEntry, values);
  // Only the message is kept, because the conversions above fail with a plain text and both kinds
  // of failure share one error type.
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace

std::expected<void, std::string> insert_indirect_abc_entry(db::Connection& connection, const IndirectAbcEntry& entry) {
  return write_entry(connection, entry, Write::Insert);
}

// No row count is looked at, so an id that matches no row ends in success just like a real change;
// a caller that must know has to query the entry.
std::expected<void, std::string> update_indirect_abc_entry(db::Connection& connection, const IndirectAbcEntry& entry) {
  return write_entry(connection, entry, Write::Update);
}

std::expected<std::optional<IndirectAbcEntry>, db::SqlError> query_indirect_abc_entry(db::Connection& connection,
                                                                                     std::string_view id) {
  // Formatting inserts only the constant column list; the id is bound as ?1 and never becomes part
  // of the SQL text.
  auto entries = db::query_rows(connection, fmt::format("SELECT {} FROM indirect_abc_entries WHERE id = ?1", kEntryColumns),
                                {id}, indirect_abc_entry_from_row);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Keeps "not found" apart from failure: the outer expected holds a value, and the optional
  // inside it is empty.
  if (entries->empty()) return std::nullopt;
  return std::move(entries->front());
}

std::expected<std::vector<IndirectAbcEntry>, db::SqlError> list_indirect_abc_entries_for_session(
    db::Connection& connection, std::string_view session_id) {
  // created_at decides only between entries with the same incident_date. Entries equal in both
  // have no order the query guarantees.
  return db::query_rows(connection,
                        fmt::format("SELECT {} FROM indirect_abc_entries WHERE session_id = ?1 ORDER BY incident_date "
                                    "ASC, created_at ASC",
                                    kEntryColumns),
                        {session_id}, indirect_abc_entry_from_row);
}

std::expected<std::vector<IndirectAbcEntry>, db::SqlError> list_indirect_abc_entries_for_student(
    db::Connection& connection, std::string_view student_id) {
  // Both keys are descending; with created_at left ascending, entries of one date would run oldest
  // first inside a list that runs newest first.
  return db::query_rows(connection,
                        fmt::format("SELECT {} FROM indirect_abc_entries WHERE student_id = ?1 ORDER BY incident_date "
                                    "DESC, created_at DESC",
                                    kEntryColumns),
                        {student_id}, indirect_abc_entry_from_row);
}

std::expected<void, db::SqlError> delete_indirect_abc_entry(db::Connection& connection, std::string_view id) {
  return db::execute(connection.handle(), "DELETE FROM indirect_abc_entries WHERE id = ?1", {id});
}

}  // namespace palisor::indirect_abc
