// The status change of a checkout, shared by the update_checked_out_status command and the
// companion bridge's reconciliation with the phone. Runs on the caller's connection (its lock
// held by the caller); any thread.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::checkouts {

// Whether `status` is exactly one of "checked-out", "returned", "revoked" and "lost".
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

}  // namespace palisor::checkouts
