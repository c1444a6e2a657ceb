/*
 * Binds three command names to the portrait store's functions. Each handler receives its arguments
 * already read, has db::text_outcome_on supply the connection for the database is_demo selects,
 * and runs one store function on it, whose result becomes the command's outcome. The handlers keep
 * nothing between calls.
 */
#include "portraits/commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "portraits/portrait_store.hpp"

#include <memory>
#include <string>

namespace palisor::portraits {

using command::Answer;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

std::vector<command::CommandSpec> portrait_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "get_portrait", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return get_portrait(connection, student_id); });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  // The descriptors after the handler pair with its parameters by position: State with db, Text
  // with student_id, JsonValue with content, OptionalBoolean with is_demo. A parameter added or
  // moved on one side needs the same change on the other.
  commands.push_back(command::make_command(
      "save_portrait", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, Json content, bool is_demo) {
        return db::text_outcome_on(
            *db, is_demo, [&](Connection& connection) { return save_portrait(connection, student_id, content); });
      },
      State<DbState>{}, Text{"studentId"}, JsonValue{"content"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_portrait", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return delete_portrait(connection, student_id); });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::portraits
