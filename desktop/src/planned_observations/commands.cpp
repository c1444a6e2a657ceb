/*
 * Builds the command table entries that connect the front end's planned-observation calls to the
 * store functions. Each entry pairs a handler with argument descriptors, and the descriptors stand
 * in the same order as the handler's parameters. A handler gets the shared DbState and the isDemo
 * flag, has the matching connection selected, runs one store function on it and turns the result
 * into the command's outcome. Creation leaves the choice of connection to the store, the import
 * selects it in the handler, and the others go through text_outcome_on.
 */
#include "planned_observations/commands.hpp"

#include "db/command_error.hpp"
#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "planned_observations/store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::planned_observations {

using command::Answer;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::OptionalInteger;
using command::OptionalText;
using command::Record;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

std::vector<command::CommandSpec> planned_observation_commands() {
  using OptText = std::optional<std::string>;
  using OptInt = std::optional<std::int64_t>;
  std::vector<command::CommandSpec> commands;

  // Many neighbouring arguments share a type, such as timeOfDay and timeEnd, so a descriptor out
  // of step with the lambda's parameters would still compile and put values in the wrong fields.
  commands.push_back(command::make_command(
      "create_planned_observation", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, std::string student_id, std::string student_name,
         std::string method, OptText activity, OptInt target_minutes, OptText time_of_day, OptText time_end,
         OptText days_of_week, OptText scheduled_date, OptText rationale, OptInt sort_order,
         OptText calendar_event_id, OptText deadline_date, bool is_demo) {
        // Filled by position, so this order must follow the members of NewPlannedObservation. A
        // missing sortOrder stays empty here and insert_planned_observation works out the number.
        const NewPlannedObservation values{
            std::move(id),           std::move(student_id),   std::move(student_name),   std::move(method),
            std::move(activity),     target_minutes,          std::move(time_of_day),    std::move(time_end),
            std::move(days_of_week), std::move(scheduled_date), std::move(rationale),    sort_order,
            std::move(calendar_event_id), std::move(deadline_date)};
        return db::text_outcome(insert_planned_observation(*db, is_demo, values));
      },
      State<DbState>{}, Text{"id"}, Text{"studentId"}, Text{"studentName"}, Text{"method"},
      OptionalText{"activity"}, OptionalInteger<std::int64_t>{"targetMinutes"}, OptionalText{"timeOfDay"},
      OptionalText{"timeEnd"}, OptionalText{"daysOfWeek"}, OptionalText{"scheduledDate"}, OptionalText{"rationale"},
      OptionalInteger<std::int64_t>{"sortOrder"}, OptionalText{"calendarEventId"}, OptionalText{"deadlineDate"},
      OptionalBoolean{"isDemo"}));

  // The return type is spelled out because the error returns and the empty success value have no
  // common type to deduce.
  commands.push_back(command::make_command(
      "import_planned_observation", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, PlannedObservation observation, bool is_demo) -> db::DbOutcome<void> {
        // The result stays in a local variable so that the connection is held until the write is
        // over. A failed selection already carries the command's error type; a failed write
        // carries an SqlError and has to be converted.
        auto connection = db::select_connection(*db, is_demo);
        if (!connection) return std::unexpected(std::move(connection.error()));
        if (auto written = import_planned_observation(**connection, observation); !written) {
          return std::unexpected(db::command_error_from_sqlite(written.error()));
        }
        return {};
      },
      State<DbState>{}, Record<PlannedObservation>{"observation"}, OptionalBoolean{"isDemo"}));

  // The updates arrive as raw JSON instead of a record, which keeps a key that was left out
  // (column untouched) distinct from a key sent as null (column set to NULL). The store function
  // checks the shape and the keys.
  commands.push_back(command::make_command(
      "update_planned_observation", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, Json updates, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          return update_planned_observation(connection, id, updates);
        });
      },
      State<DbState>{}, Text{"id"}, JsonValue{"updates"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_planned_observation", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return delete_planned_observation(connection, id); });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_planned_observations_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // The query result, rows or error, goes straight into json_array together with the
          // function that writes one plan.
          return db::json_array(list_planned_observations_for_student(connection, student_id),
                                planned_observation_to_json);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  // Takes no student id; the store's query leaves out completed plans.
  commands.push_back(command::make_command(
      "list_planned_observations_all", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [](Connection& connection) {
          return db::json_array(list_planned_observations_all(connection), planned_observation_to_json);
        });
      },
      State<DbState>{}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::planned_observations
