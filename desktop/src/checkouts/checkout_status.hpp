// The status change of a checkout, shared by the update_checked_out_status command and the
// companion bridge's reconciliation with the phone. Runs on the caller's connection (its lock
// held by the caller); any thread.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"

#include <expected>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::checkouts {

// The statuses of a checkout, as the checked_out_observations table's CHECK lists them.
inline constexpr std::array<std::string_view, 4> kCheckoutStatuses = {"checked-out", "returned", "revoked", "lost"};

// Whether `status` is exactly one of kCheckoutStatuses.
bool is_checkout_status(std::string_view status);

// Sets the status of the checkout `token` and stamps status_changed_at (also when the status stays
// the same); a given manifest digest or session id replaces the stored one (none keeps it), and a
// given session id clears reviewed_at (the return becomes unread). The status text is not checked
// here (the table's CHECK refuses others). A token with no row changes nothing and succeeds,
// except that a "returned" status with a session id fails with "Query returned no rows".
std::expected<void, db::SqlError> set_checkout_status(db::Connection& connection, std::string_view token,
                                                      std::string_view status,
                                                      const std::optional<std::string>& returned_manifest_sha,
                                                      const std::optional<std::string>& returned_session_id);

// The status and label of the checkout `token`, or none when no row has that token.
struct StatusAndLabel {
  std::string status;
  std::string label;
};
std::expected<std::optional<StatusAndLabel>, db::SqlError> lookup_checkout_status(db::Connection& connection,
                                                                                  std::string_view token);

// The tokens of the checkouts whose status is "checked-out", in ascending order.
std::expected<std::vector<std::string>, db::SqlError> checked_out_only_tokens(db::Connection& connection);

// The tokens of every checkout that is not "revoked", in ascending order.
std::expected<std::vector<std::string>, db::SqlError> unrevoked_tokens(db::Connection& connection);

// Sets the checkout `token` to "revoked" (status_changed_at now) where it is "checked-out" or
// "lost"; any other status, or no row, changes nothing.
std::expected<void, db::SqlError> revoke_open_checkout(db::Connection& connection, std::string_view token);

}  // namespace palisor::checkouts
