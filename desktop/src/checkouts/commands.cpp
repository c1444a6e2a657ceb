/*
 * Builds the list of commands through which the front end creates, lists, reads and updates
 * checkouts. Each entry joins a name, a handler and the descriptors of its arguments; the handler
 * calls the matching store function and turns the result into a text answer. Creating a checkout
 * and changing its status pass the whole database state on with the demo flag, while the others
 * run their query on a connection that text_outcome_on hands them.
 */
#include "checkouts/commands.hpp"

#include "checkouts/mark_reviewed.hpp"
#include "checkouts/store.hpp"
#include "db/state.hpp"
#include "db/text_answer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::checkouts {

using command::Answer;
using command::JsonValue;
using command::Mode;
using command::OptionalBoolean;
using command::OptionalText;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

// In each entry the descriptors after the handler stand in the order of its parameters. Several
// parameters are plain strings, so exchanging two descriptors would still compile and feed the
// handler the wrong values. The quoted names are the keys the caller sends, so renaming one breaks
// the front end.
std::vector<command::CommandSpec> checkout_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "create_checked_out_observation", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string token, std::string student_id, std::string label, Json manifest,
         std::optional<std::string> issued_packet_sha, bool is_demo) {
        // The braces fill the fields by position, and the first three are all strings, so their
        // order matters here as well.
        const NewCheckout values{std::move(token), std::move(student_id), std::move(label), std::move(manifest),
                                 std::move(issued_packet_sha)};
        return db::text_outcome(insert_checked_out_observation(*db, values, is_demo));
      },
      State<DbState>{}, Text{"token"}, Text{"studentId"}, Text{"label"}, JsonValue{"manifest"},
      OptionalText{"issuedPacketSha"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_checked_out_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        // The inner handler captures student_id by reference, which holds only while the outer
        // call is running; it must not be kept for later.
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) {
          // The query result goes in unopened, error included, so there is no failure check at
          // this point.
          return db::json_array(list_checked_out_for_student(connection, student_id), checked_out_to_json);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "update_checked_out_status", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string token, std::string status,
         std::optional<std::string> returned_manifest_sha, std::optional<std::string> returned_session_id,
         bool is_demo) {
        return db::text_outcome(
            apply_checkout_status(*db, token, status, returned_manifest_sha, returned_session_id, is_demo));
      },
      State<DbState>{}, Text{"token"}, Text{"status"}, OptionalText{"returnedManifestSha"},
      OptionalText{"returnedSessionId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "get_checked_out_observation", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string token, bool is_demo) {
        // The return type is written out because the three returns below have different types,
        // from which the compiler could not deduce one.
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) -> std::expected<std::optional<command::One<CheckedOutObservation>>, db::SqlError> {
          auto found = get_checked_out_observation(connection, token);
          if (!found) return std::unexpected(std::move(found.error()));
          // An unknown token answers with an empty value and not with an error, so the front end
          // can tell it from a failed read.
          if (!*found) return std::nullopt;
          return checked_out_to_json(**found);
        });
      },
      State<DbState>{}, Text{"token"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "mark_checkout_reviewed_by_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string session_id, bool is_demo) {
        // The number of stamped rows is not passed on: no row is no failure.
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection) -> std::expected<void, db::SqlError> {
          // Only the error is looked at, so a session without any checkout also answers with
          // success.
          auto marked = mark_checkouts_reviewed(connection, session_id);
          if (!marked) return std::unexpected(std::move(marked.error()));
          return {};
        });
      },
      State<DbState>{}, Text{"sessionId"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_all_checked_out_observations", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [](Connection& connection) {
          return db::json_array(list_all_checked_out_observations(connection), checked_out_to_json);
        });
      },
      State<DbState>{}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::checkouts
