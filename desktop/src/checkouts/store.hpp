// The checkout commands' statements on `checked_out_observations`: the insertion of a new
// checkout, the two lists, the read of one checkout by token and the checked status change.
// Rows are never deleted here (they go with their student). Failures are the plain message texts
// the checkout commands answer. Run on the dispatcher's thread under the connection's lock.
#pragma once

#include "checkouts/checked_out_observation.hpp"
#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::checkouts {

struct NewCheckout {
  std::string token;
  std::string student_id;
  std::string label;
  Json manifest;  // any JSON value; stored as compact text with object members in key order
  std::optional<std::string> issued_packet_sha;
};

// Inserts the checkout (status "checked-out", both timestamps from the defaults) on the database
// `is_demo` names; answers the connection's refusal or the engine's message.
std::expected<void, std::string> insert_checked_out_observation(db::DbState& state, const NewCheckout& values,
                                                                bool is_demo);

// The student's checkouts, newest checkout first.
std::expected<std::vector<CheckedOutObservation>, db::SqlError> list_checked_out_for_student(
    db::Connection& connection, std::string_view student_id);

// Every checkout of every student, most recent status change first.
std::expected<std::vector<CheckedOutObservation>, db::SqlError> list_all_checked_out_observations(
    db::Connection& connection);

// The checkout with that token, or none.
std::expected<std::optional<CheckedOutObservation>, db::SqlError> get_checked_out_observation(
    db::Connection& connection, std::string_view token);

// Refuses a status outside the four ("invalid checkout status: {status}") before any connection
// is taken, then runs set_checkout_status on the database `is_demo` names.
std::expected<void, std::string> apply_checkout_status(db::DbState& state, std::string_view token,
                                                       std::string_view status,
                                                       const std::optional<std::string>& returned_manifest_sha,
                                                       const std::optional<std::string>& returned_session_id,
                                                       bool is_demo);

}  // namespace palisor::checkouts
