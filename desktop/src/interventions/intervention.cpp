/*
 * Maps an interventions row to a record and a record to JSON. The two functions are independent:
 * the first depends on the order of the selected columns, the second writes fixed keys. Neither
 * checks the content of a phase or a date.
 */
#include "interventions/intervention.hpp"

#include "db/query_rows.hpp"

#include <utility>

namespace palisor::interventions {
namespace {

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

std::expected<Intervention, db::SqlError> intervention_from_row(const db::Statement& row) {
  Intervention record;
  // Columns are matched to fields by the order of these calls, so a change here must be made in
  // each SELECT that uses this mapper as well.
  auto read = db::RowReader(row)
                  .text(record.id)
                  .text(record.student_id)
                  .text(record.phase)
                  .optional_text(record.start_date)
                  .optional_text(record.end_date)
                  .optional_text(record.notes)
                  .optional_text(record.context)
                  .text(record.created_at)
                  .text(record.updated_at)
                  .finish();
  // A failed read returns before the partly filled record can reach the caller.
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

OrderedJson intervention_row_to_json(const Intervention& intervention) {
  OrderedJson object = OrderedJson::object();
  object["id"] = intervention.id;
  object["studentId"] = intervention.student_id;
  object["phase"] = intervention.phase;
  object["startDate"] = optional_text(intervention.start_date);
  object["endDate"] = optional_text(intervention.end_date);
  object["notes"] = optional_text(intervention.notes);
  object["context"] = optional_text(intervention.context);
  object["createdAt"] = intervention.created_at;
  object["updatedAt"] = intervention.updated_at;
  return object;
}

}  // namespace palisor::interventions
