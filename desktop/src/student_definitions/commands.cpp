/*
 * Builds the table entries that connect the web front end's student definition and ABC tag
 * requests to the store functions. Each entry joins a command name, a mode, a handler and a list
 * of argument descriptors. The handler calls the store, directly or through a connection chosen by
 * is_demo, and the db helpers turn the result into the text answer.
 */
#include "student_definitions/commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "student_definitions/store.hpp"

#include <memory>
#include <optional>
#include <string>

namespace palisor::student_definitions {

using command::Answer;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::OptionalText;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

// The descriptors after each handler match its parameters by position, so a parameter added,
// removed or moved in one must be changed in the other too.
std::vector<command::CommandSpec> student_definition_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "get_student_definitions", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, std::optional<std::string> scope, bool is_demo) {
        // The scope is handed on as an optional, so the store can tell an absent scope from an
        // empty one.
        return db::text_outcome(
            db::json_array(select_student_definitions(*db, student_id, scope, is_demo), definition_to_json));
      },
      State<DbState>{}, Text{"studentId"}, OptionalText{"scope"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "set_student_definition", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, std::string student_id, std::string scope, Json content,
         bool is_demo) {
        // Three neighbouring arguments are strings, so swapping two of them here or in the
        // descriptors would still compile and put values in the wrong fields.
        return db::text_outcome(upsert_student_definition(*db, id, student_id, scope, content, is_demo));
      },
      State<DbState>{}, Text{"id"}, Text{"studentId"}, Text{"scope"}, JsonValue{"content"},
      OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_student_definitions", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        // This store function takes a connection and knows nothing of is_demo, so text_outcome_on
        // gets the flag. The callback holds student_id by reference and must not outlive this
        // call.
        return db::text_outcome_on(
            *db, is_demo, [&](Connection& connection) { return delete_student_definitions(connection, student_id); });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "get_student_abc_tags", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // The rows become JSON inside the callback, which hands back finished text rather than
          // rows.
          return db::json_array(select_student_abc_tags(connection, student_id), abc_tag_set_to_json);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "set_student_abc_tags", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, std::string student_id, Json content, bool is_demo) {
        // Unlike the tag read and delete, this takes the whole state and is_demo, so the store
        // function itself picks the database.
        return db::text_outcome(upsert_student_abc_tags(*db, id, student_id, content, is_demo));
      },
      State<DbState>{}, Text{"id"}, Text{"studentId"}, JsonValue{"content"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_student_abc_tags", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(
            *db, is_demo, [&](Connection& connection) { return delete_student_abc_tags(connection, student_id); });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::student_definitions
