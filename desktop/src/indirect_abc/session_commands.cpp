/*
 * Builds the list of session commands, each tying a front-end name to a lambda around one store
 * call. The descriptors closing each registration name the arguments in the order of the lambda's
 * parameters. The lambda passes its work to db::text_outcome_on, which supplies the connection for
 * the database chosen by is_demo and turns the outcome into the answer. Queries convert their
 * records to JSON inside that work.
 */
#include "indirect_abc/session_commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "indirect_abc/session_counts.hpp"
#include "indirect_abc/session_record.hpp"
#include "indirect_abc/session_store.hpp"
#include "indirect_abc/student_removal.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::indirect_abc {

using command::Answer;
using command::Mode;
using command::OptionalBoolean;
using command::Record;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

std::vector<command::CommandSpec> indirect_abc_session_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "create_indirect_abc_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, IndirectAbcSession session, bool is_demo) {
        // The inner lambda may capture by reference because the work finishes within this call,
        // while the by-value parameters are still alive; work run later would need its own copies.
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return insert_indirect_abc_session(connection, session); });
      },
      State<DbState>{}, Record<IndirectAbcSession>{"session"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "update_indirect_abc_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, IndirectAbcSession session, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return update_indirect_abc_session(connection, session); });
      },
      State<DbState>{}, Record<IndirectAbcSession>{"session"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "get_indirect_abc_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        // The return type is spelled out because the three returns below have different types (a
        // failure, nullopt and a JSON object), from which a lambda cannot deduce one.
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection)
                                                     -> std::expected<std::optional<command::One<IndirectAbcSession>>, db::SqlError> {
          auto session = query_indirect_abc_session(connection, id);
          if (!session) return std::unexpected(std::move(session.error()));
          // An unknown id is a successful answer without a record, not a failure.
          if (!*session) return std::nullopt;
          // The first dereference opens the expected, the second the optional; both were checked
          // above.
          return indirect_abc_session_to_json(**session);
        });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_indirect_abc_sessions_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // The converter is passed along with the list, so each session takes the same JSON form
          // as in the get command.
          return db::json_array(list_indirect_abc_sessions_for_student(connection, student_id),
                                indirect_abc_session_to_json);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_indirect_abc_session_counts", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // The query's expected goes in whole, failure included, which is why no error check
          // stands here. A session without entries still gets its line, with count 0 and null for
          // dateMin, dateMax and topSettingKey.
          return db::json_array(list_indirect_abc_session_counts(connection, student_id), session_count_to_json);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_indirect_abc_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        // Takes the id of one session, unlike the last command, which takes a student's id and
        // covers all sessions of that student.
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return delete_indirect_abc_session(connection, id); });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "delete_indirect_abc_sessions_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // Only the failure is used; whatever the deletion returns on success is dropped, so the
          // command answers without a value.
          auto deleted = delete_indirect_abc_for_student(connection, student_id);
          // Both returns name the same expected type, since a bare std::unexpected here would give
          // the lambda two different return types and not compile.
          if (!deleted) return std::expected<void, db::SqlError>(std::unexpected(std::move(deleted.error())));
          return std::expected<void, db::SqlError>();
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::indirect_abc
