/*
 * Builds the two commands through which claims are read and set, each a thin lambda over the
 * claims store. The read turns the store's map into a JSON object, and the write passes its
 * arguments on and wraps the result; store errors become text answers.
 */
#include "fba_claims/commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "fba_claims/claims_store.hpp"

#include <memory>
#include <optional>
#include <string>

namespace palisor::fba_claims {

using command::Answer;
using command::Mode;
using command::OptionalBoolean;
using command::OptionalText;
using command::State;
using command::Text;
using db::DbState;

std::vector<command::CommandSpec> fba_claim_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "get_student_fba_claims", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) -> command::TextOutcome<OrderedJson> {
        // The claims object: one member per behaviour name, its function as a string.
        auto claims = select_student_fba_claims(*db, student_id, is_demo);
        if (!claims) return command::error_text(std::move(claims.error()));
        // Starting from an explicit object makes a student without claims answer {} instead of
        // null.
        Json object = Json::object();
        for (auto& [behavior, function] : *claims) object[behavior] = std::move(function);
        return OrderedJson(std::move(object));
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  // The argument descriptors after the lambda match its parameters by position. Both studentId and
  // behaviorName arrive as strings, so swapping them would still compile.
  commands.push_back(command::make_command(
      "set_student_fba_claim", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, std::string behavior_name,
         std::optional<std::string> chosen_function, bool is_demo) {
        return db::text_outcome(upsert_student_fba_claim(*db, student_id, behavior_name, chosen_function, is_demo));
      },
      State<DbState>{}, Text{"studentId"}, Text{"behaviorName"}, OptionalText{"chosenFunction"},
      OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::fba_claims
