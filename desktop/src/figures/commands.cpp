/*
 * Builds the table entries that bind the web front end's figure commands to the functions of the
 * figure store. Each handler receives its decoded arguments and hands a small lambda to
 * text_outcome_on, which runs it with the connection that `is_demo` selects and turns the result
 * into the command's answer. No rule about figures is applied here: checks, transactions and
 * queries all belong to the store.
 */
#include "figures/commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "figures/figure_store.hpp"

#include <memory>
#include <string>

namespace palisor::figures {

using command::Answer;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

namespace {

// A stored document as it goes into a list answer.
const Json& as_listed(const Json& document) { return document; }

}  // namespace

std::vector<command::CommandSpec> figure_commands() {
  std::vector<command::CommandSpec> commands;

  // The argument descriptors at the end match the handler's parameters by position: the state
  // gives `db`, "id" gives `id`, "isDemo" gives `is_demo`. An unknown id answers JSON null as a
  // success, because get_figure does not treat it as an error.
  commands.push_back(command::make_command(
      "get_figure", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) { return get_figure(connection, id); });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "save_figure", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, Json figure, bool is_demo) {
        // The document goes on unchecked; save_figure validates it before writing, so a malformed
        // figure comes back as that check's sentence.
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return save_figure(connection, figure); });
      },
      State<DbState>{}, JsonValue{"figure"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_figure", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) { return delete_figure(connection, id); });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_figures_by_case_file", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // The list's result goes in still unchecked, so json_array receives a store failure as
          // well as the documents; as_listed leaves each document as it is.
          return db::json_array(list_figures_by_case_file(connection, student_id), as_listed);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_figures_by_participant", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          return db::json_array(list_figures_by_participant(connection, student_id), as_listed);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::figures
