/*
 * Seeds both databases with the same students and sends commands through one harness on their
 * state. query() picks its database from that same state, so it sees what the commands stored.
 */
#include "record_command_world.hpp"

#include "db/state.hpp"
#include "db/statements.hpp"

#include <utility>

namespace palisor::testing {

// The harness takes the databases' state, so dbs_ must stay declared before harness_.
RecordCommandWorld::RecordCommandWorld(std::vector<command::CommandSpec> commands)
    : harness_(std::move(commands), dbs_.state()) {
  for (bool is_demo : {false, true}) {
    dbs_.exec(is_demo,
              "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'Ada', 'x', 'x'), "
              "('s2', 'Bo', 'x', 'x');");
  }
}

shell::CallAnswer RecordCommandWorld::answer(const std::string& command, shell::Json args, bool is_demo) {
  // For the main database the key is left out, not set to false.
  if (is_demo) args["isDemo"] = true;
  return harness_.call(command, args);
}

std::string RecordCommandWorld::call(const std::string& command, shell::Json args, bool is_demo) {
  const shell::CallAnswer result = answer(command, std::move(args), is_demo);
  return (result.ok ? "ok " : "err ") + result.value.dump();
}

std::string RecordCommandWorld::query(bool is_demo, const std::string& sql) {
  auto connection = db::select_connection(*dbs_.state(), is_demo);
  if (!connection) return "<error: " + connection.error().message + ">";
  // The SQL becomes a scalar subquery, so it must be one SELECT without a semicolon. No row reads
  // as NULL too, giving "<null>".
  auto text = db::query_text((*connection)->handle(), "SELECT COALESCE(CAST((" + sql + ") AS TEXT), '<null>')");
  if (!text) return "<error: " + text.error().message + ">";
  return *text;
}

}  // namespace palisor::testing
