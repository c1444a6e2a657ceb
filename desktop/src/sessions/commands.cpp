#include "sessions/commands.hpp"

#include "db/command_error.hpp"
#include "db/state.hpp"
#include "sessions/session_queries.hpp"

#include <memory>
#include <string>

namespace palisor::sessions {

using command::Answer;
using command::Mode;
using command::OptionalBoolean;
using command::State;
using command::Text;
using db::DbState;

std::vector<command::CommandSpec> session_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "get_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) -> Answer {
        return db::write_db_result(get_session(*db, id, is_demo));
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_sessions", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool include_archived, bool archived_only, bool is_demo) -> Answer {
        return db::write_db_result(query_sessions(*db, include_archived, archived_only, is_demo));
      },
      State<DbState>{}, OptionalBoolean{"includeArchived"}, OptionalBoolean{"archivedOnly"},
      OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_sessions_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool include_archived, bool archived_only,
         bool is_demo) -> Answer {
        return db::write_db_result(
            query_sessions_for_student(*db, student_id, include_archived, archived_only, is_demo));
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"includeArchived"}, OptionalBoolean{"archivedOnly"},
      OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::sessions
