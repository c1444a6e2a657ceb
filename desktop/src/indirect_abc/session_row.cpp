/*
 * Builds a session record from the current row of a query. A chain of typed reads fills the fields
 * in column order, with the two JSON columns first kept as plain text. Those texts are parsed only
 * after the chain reports success, so a column of the wrong kind fails the row while damaged JSON
 * does not.
 */
#include "indirect_abc/session_row.hpp"

#include "db/query_rows.hpp"
#include "indirect_abc/json_columns.hpp"

#include <optional>
#include <string>
#include <utility>

namespace palisor::indirect_abc {

std::expected<IndirectAbcSession, db::SqlError> indirect_abc_session_from_row(const db::Statement& row) {
  IndirectAbcSession session;
  std::optional<std::string> behaviors_text;
  std::optional<std::string> form_snapshot_text;
  // No call names its column, so the order of the chain alone ties a column to a field. Swapping
  // two neighbours of the same kind, such as summary_triggers and summary_stops, would still read
  // without an error and cross their values.
  auto read = db::RowReader(row)
                  .text(session.id)
                  .text(session.student_id)
                  .optional_text(session.case_id)
                  .text(session.author_name)
                  .text(session.author_role)
                  .text(session.source_form)
                  .optional_text(session.source_document)
                  .optional_text(session.date_range_start)
                  .optional_text(session.date_range_end)
                  .text(session.entered_by)
                  .text(session.entered_at)
                  .optional_text(session.summary_triggers)
                  .optional_text(session.summary_stops)
                  .optional_text(session.summary_get_avoid)
                  .optional_text(behaviors_text)
                  .optional_text(form_snapshot_text)
                  .optional_text(session.round_status)
                  .finish();
  if (!read) return std::unexpected(std::move(read.error()));
  session.behaviors =
      read_stored_behavior_catalog(parse_indirect_abc_json_column("behaviors", std::move(behaviors_text)));
  session.form_snapshot = parse_indirect_abc_json_column("form_snapshot", std::move(form_snapshot_text));
  // A stored text "null" (or a damaged one) is an absent snapshot, as a null argument would be.
  if (session.form_snapshot && session.form_snapshot->is_null()) session.form_snapshot.reset();
  return session;
}

}  // namespace palisor::indirect_abc
