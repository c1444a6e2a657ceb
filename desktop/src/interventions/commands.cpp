/*
 * Builds the table entries through which the web front end creates, updates, deletes and lists
 * interventions. Each entry joins a command name, a handler and the descriptors that turn the
 * call's arguments into the handler's parameters. The handlers hold no SQL: they pass the work to
 * the store functions and turn the outcome into the command's answer.
 */
#include "interventions/commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "interventions/store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::interventions {

using command::Answer;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::OptionalText;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

std::vector<command::CommandSpec> intervention_commands() {
  std::vector<command::CommandSpec> commands;

  // The descriptors after the handler pair with its parameters by position, starting with the
  // shared database state. A parameter added to a handler needs its descriptor at the same place.
  commands.push_back(command::make_command(
      "create_intervention", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, std::string student_id, std::string phase,
         std::optional<std::string> start_date, std::optional<std::string> end_date, std::optional<std::string> notes,
         std::optional<std::string> context, bool is_demo) {
        // The struct is filled by position, and its neighbours share types, so the compiler would
        // not notice startDate and endDate being exchanged.
        const NewIntervention values{std::move(id),       std::move(student_id), std::move(phase), std::move(start_date),
                                     std::move(end_date), std::move(notes),      std::move(context)};
        // The insert picks its connection from the state itself, so it gets the whole DbState; the
        // other handlers receive a connection already chosen by text_outcome_on.
        return db::text_outcome(insert_intervention(*db, values, is_demo));
      },
      State<DbState>{}, Text{"id"}, Text{"studentId"}, Text{"phase"}, OptionalText{"startDate"},
      OptionalText{"endDate"}, OptionalText{"notes"}, OptionalText{"context"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "update_intervention", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, Json updates, bool is_demo) {
        // The callback refers to this handler's own id and updates, so it must finish before the
        // handler returns.
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return update_intervention(connection, id, updates); });
      },
      State<DbState>{}, Text{"id"}, JsonValue{"updates"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_intervention", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return delete_intervention(connection, id); });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_interventions_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // The list's result goes in whole, failure included, so the handler needs no error
          // branch of its own.
          return db::json_array(list_interventions_for_student(connection, student_id), intervention_row_to_json);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::interventions
