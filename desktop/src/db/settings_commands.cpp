/*
 * Builds the four command specs that connect the settings functions to the front end. Each handler
 * picks a connection, passes an unavailable or poisoned one on as the error, and otherwise calls
 * its settings function. The descriptors after each lambda stand in the order of its parameters,
 * so a change to one needs the same change to the other.
 */
#include "db/settings_commands.hpp"

#include "db/settings.hpp"
#include "db/state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::db {

using command::Answer;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::OptionalText;
using command::State;
using command::Text;

std::vector<command::CommandSpec> settings_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "get_setting", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string key, bool is_demo) -> DbOutcome<std::optional<Json>> {
        // The guard is a local, so the lock is held until the lambda returns. The double
        // dereference goes through the expected and then the guard to the Connection.
        auto connection = select_connection(*db, is_demo);
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto value = setting_get(**connection, key);
        if (!value) return std::unexpected(std::move(value.error()));
        // An empty optional goes out as success: an unset key is no failure.
        return std::move(*value);
      },
      State<DbState>{}, Text{"key"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "set_setting", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string key, Json value, bool is_demo) -> DbOutcome<void> {
        auto connection = select_connection(*db, is_demo);
        if (!connection) return std::unexpected(std::move(connection.error()));
        return setting_set(**connection, key, value);
      },
      State<DbState>{}, Text{"key"}, JsonValue{"value"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_setting", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string key, bool is_demo) -> DbOutcome<void> {
        auto connection = select_connection(*db, is_demo);
        if (!connection) return std::unexpected(std::move(connection.error()));
        return setting_delete(**connection, key);
      },
      State<DbState>{}, Text{"key"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_settings", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::optional<std::string> prefix, bool is_demo) -> DbOutcome<Json> {
        auto connection = select_connection(*db, is_demo);
        if (!connection) return std::unexpected(std::move(connection.error()));
        // The list is a finished Json value that owns its texts, so it stays valid after the guard
        // lets the connection go.
        return settings_list(**connection, prefix);
      },
      State<DbState>{}, OptionalText{"prefix"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::db
