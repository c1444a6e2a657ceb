/*
 * Moves a PlannedObservation between its three forms: struct, JSON and database row. One table of
 * fields drives the JSON reader and the list of keys, while the row mapping and the JSON writer
 * name the fields by hand. A new field therefore has to be added to the struct,
 * kPlannedObservationColumns, the field table, the row chain and the writer, and to the import in
 * the store.
 */
#include "planned_observations/planned_observation.hpp"

#include "ai_inputs/described_keys.hpp"
#include "ai_inputs/record_reader.hpp"
#include "db/json_values.hpp"
#include "db/query_rows.hpp"

#include <tuple>
#include <utility>

namespace palisor::ai_inputs {

// Stands in ai_inputs because a specialization belongs to the namespace of its template, and comes
// before the functions below because it must be declared before read_described and described_keys
// are used with this type.
template <>
struct RecordFields<planned_observations::PlannedObservation> {
  using R = planned_observations::PlannedObservation;
  static constexpr std::string_view name = "PlannedObservation";
  // The tuple's order is the order of the array form, so moving an entry changes which value lands
  // in which field. sortOrder is required here, although a plan being created may omit it.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("studentId", &R::student_id),
      required("studentName", &R::student_name),
      required("method", &R::method),
      optional("activity", &R::activity),
      optional("targetMinutes", &R::target_minutes),
      optional("timeOfDay", &R::time_of_day),
      optional("timeEnd", &R::time_end),
      optional("daysOfWeek", &R::days_of_week),
      optional("scheduledDate", &R::scheduled_date),
      optional("rationale", &R::rationale),
      required("sortOrder", &R::sort_order),
      required("status", &R::status),
      optional("completedSessionId", &R::completed_session_id),
      optional("calendarEventId", &R::calendar_event_id),
      optional("deadlineDate", &R::deadline_date),
      required("createdAt", &R::created_at),
      required("updatedAt", &R::updated_at),
  };
};

}  // namespace palisor::ai_inputs

namespace palisor::planned_observations {

// The argument carries only the type, to select this overload. The keys come from the same table
// as the reader, so the two cannot drift apart.
std::vector<std::string> record_fields(std::type_identity<PlannedObservation>) {
  return ai_inputs::described_keys<PlannedObservation>();
}

std::expected<PlannedObservation, db::SqlError> planned_observation_from_row(const db::Statement& row) {
  PlannedObservation plan;
  // Read through an optional because the column may be NULL, while the struct's member is a plain
  // integer; NULL becomes 0 below.
  std::optional<std::int64_t> sort_order;
  // Columns are read by position, so this chain must keep the order of kPlannedObservationColumns.
  // Swapping two text columns, such as created_at and updated_at, would raise no error and just
  // exchange their values.
  auto read = db::RowReader(row)
                  .text(plan.id)
                  .text(plan.student_id)
                  .text(plan.student_name)
                  .text(plan.method)
                  .optional_text(plan.activity)
                  .optional_int64(plan.target_minutes)
                  .optional_text(plan.time_of_day)
                  .optional_text(plan.time_end)
                  .optional_text(plan.days_of_week)
                  .optional_text(plan.scheduled_date)
                  .optional_text(plan.rationale)
                  .optional_int64(sort_order)
                  .text(plan.status)
                  .optional_text(plan.completed_session_id)
                  .optional_text(plan.calendar_event_id)
                  .optional_text(plan.deadline_date)
                  .text(plan.created_at)
                  .text(plan.updated_at)
                  .finish();
  if (!read) return std::unexpected(std::move(read.error()));
  plan.sort_order = sort_order.value_or(0);
  return plan;
}

// Absent optionals are written as null instead of being dropped, so a consumer finds the same set
// of keys in each plan.
Json planned_observation_to_json(const PlannedObservation& plan) {
  return Json{
      {"id", plan.id},
      {"studentId", plan.student_id},
      {"studentName", plan.student_name},
      {"method", plan.method},
      {"activity", db::json_or_null(plan.activity)},
      {"targetMinutes", db::json_or_null(plan.target_minutes)},
      {"timeOfDay", db::json_or_null(plan.time_of_day)},
      {"timeEnd", db::json_or_null(plan.time_end)},
      {"daysOfWeek", db::json_or_null(plan.days_of_week)},
      {"scheduledDate", db::json_or_null(plan.scheduled_date)},
      {"rationale", db::json_or_null(plan.rationale)},
      {"sortOrder", plan.sort_order},
      {"status", plan.status},
      {"completedSessionId", db::json_or_null(plan.completed_session_id)},
      {"calendarEventId", db::json_or_null(plan.calendar_event_id)},
      {"deadlineDate", db::json_or_null(plan.deadline_date)},
      {"createdAt", plan.created_at},
      {"updatedAt", plan.updated_at},
  };
}

std::expected<PlannedObservation, std::string> planned_observation_from_json(const Json& value) {
  return ai_inputs::read_described<PlannedObservation>(value);
}

}  // namespace palisor::planned_observations

namespace palisor {
// Lets the generic Record argument of a command read this type. The value has a name here, so it
// is passed on as a const reference: the reader copies from it and moves nothing out.
template <>
std::expected<planned_observations::PlannedObservation, std::string>
read_record<planned_observations::PlannedObservation>(Json&& value) {
  return planned_observations::planned_observation_from_json(value);
}
}  // namespace palisor
