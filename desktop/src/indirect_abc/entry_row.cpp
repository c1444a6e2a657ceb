/*
 * Turns one row into an entry in two stages: the columns are read in select order, with the JSON
 * ones going into local texts, and those texts are parsed only after every column has read. A
 * column of the wrong type therefore fails the whole row, while a damaged JSON text costs only its
 * own field.
 */
#include "indirect_abc/entry_row.hpp"

#include "ai_inputs/record_reader.hpp"
#include "core/logging.hpp"
#include "db/query_rows.hpp"
#include "indirect_abc/json_columns.hpp"

#include <utility>

namespace palisor::indirect_abc {

std::optional<std::vector<std::string>> behavior_ids_from_json(std::optional<Json> value) {
  if (!value) return std::nullopt;
  using Reader = ai_inputs::detail::KindReader<ai_inputs::kind::List<ai_inputs::kind::Text>>;
  // Filled apart from the result, so a list that fails midway, such as ["a", 3], yields none and
  // not a partial ["a"].
  std::vector<std::string> ids;
  std::string fault;
  if (Reader::read(*value, ids, "behavior_ids", fault)) return ids;
  logging::error(kIndirectAbcLogTarget, "indirect_abc: corrupt behavior id list in column \"behavior_ids\": {}", fault);
  return std::nullopt;
}

std::expected<IndirectAbcEntry, db::SqlError> indirect_abc_entry_from_row(const db::Statement& row) {
  IndirectAbcEntry entry;
  std::string antecedent_text;
  std::string consequence_text;
  std::optional<std::string> flagged_text;
  std::optional<std::string> behavior_ids_text;
  // These calls must match kEntryColumns position by position; two swapped text calls would still
  // compile and read, but fill the wrong members. behavior_ids is thus read seventeenth, after
  // updated_at.
  auto read = db::RowReader(row)
                  .text(entry.id)
                  .text(entry.session_id)
                  .text(entry.student_id)
                  .optional_text(entry.case_id)
                  .text(entry.incident_date)
                  .optional_text(entry.incident_time)
                  .text(entry.setting)
                  .text(antecedent_text)
                  .optional_text(entry.antecedent_note)
                  .text(entry.behavior)
                  .optional_text(entry.severity)
                  .text(consequence_text)
                  .optional_text(entry.consequence_note)
                  .optional_text(flagged_text)
                  .text(entry.created_at)
                  .text(entry.updated_at)
                  .optional_text(behavior_ids_text)
                  .optional_text(entry.setting_note)
                  .finish();
  if (!read) return std::unexpected(std::move(read.error()));
  entry.antecedent_categories = json_column_or_empty_array("antecedent_categories", antecedent_text);
  entry.consequence_categories = json_column_or_empty_array("consequence_categories", consequence_text);
  entry.flagged_terms = parse_indirect_abc_json_column("flagged_terms", std::move(flagged_text));
  // A damaged text reads as JSON null, which the record holds as none, as a null argument would be.
  if (entry.flagged_terms && entry.flagged_terms->is_null()) entry.flagged_terms.reset();
  // A damaged text leaves two log records, one from the parser and one from the list check that
  // meets its JSON null; an SQL NULL leaves none.
  entry.behavior_ids = behavior_ids_from_json(parse_indirect_abc_json_column("behavior_ids", std::move(behavior_ids_text)));
  return entry;
}

}  // namespace palisor::indirect_abc
