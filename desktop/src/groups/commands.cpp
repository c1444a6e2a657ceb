/*
 * Binds the group commands to the group store and shapes their answers. Creating and updating pass
 * the whole DbState on, because those functions select the connection themselves; the other
 * handlers let text_outcome_on select it and work on the connection they are given. Groups leave
 * as JSON through group_to_json.
 */
#include "groups/commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "groups/group_store.hpp"
#include "groups/group_update.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace palisor::groups {

using command::Answer;
using command::Boolean;
using command::JsonValue;
using command::Mode;
using command::OptionalInteger;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

std::vector<command::CommandSpec> group_commands() {
  std::vector<command::CommandSpec> commands;

  // An omitted order arrives as an empty optional, which makes create_group place the group after
  // the highest stored order.
  commands.push_back(command::make_command(
      "create_group", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, std::string name, std::optional<std::int64_t> order,
         bool is_demo) { return db::text_outcome(create_group(*db, id, name, order, is_demo)); },
      State<DbState>{}, Text{"id"}, Text{"name"}, OptionalInteger<std::int64_t>{"order"}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "get_group", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        // The return type is spelled out because the branches return an error, nullopt and a JSON
        // object, from which the compiler could not deduce one type.
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) -> std::expected<std::optional<command::One<Group>>, db::SqlError> {
          auto group = get_group(connection, id);
          if (!group) return std::unexpected(std::move(group.error()));
          // The outer result tells whether the query worked, the inner optional whether a group
          // was found; an unknown id is therefore not a failure.
          if (!*group) return std::nullopt;
          return group_to_json(**group);
        });
      },
      State<DbState>{}, Text{"id"}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_groups", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool is_demo) {
        return db::text_outcome_on(
            *db, is_demo, [&](Connection& connection) { return db::json_array(list_groups(connection), group_to_json); });
      },
      State<DbState>{}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "update_group", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, Json updates, bool is_demo) {
        // update_group refuses `updates` that is not an object before it selects a connection, so
        // the selection cannot be made here.
        return db::text_outcome(update_group(*db, id, updates, is_demo));
      },
      State<DbState>{}, Text{"id"}, JsonValue{"updates"}, Boolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_group", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) { return delete_group(connection, id); });
      },
      State<DbState>{}, Text{"id"}, Boolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::groups
