// CheckedOutObservation: one observation handed out to the companion phone, as the web front end
// sees it: its mapping from a `checked_out_observations` row, its JSON form and the read of one
// row by token. Plain values and pure functions; the caller holds the statement's connection.
#pragma once

#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::checkouts {

struct CheckedOutObservation {
  std::string token;
  std::string student_id;
  std::string label;
  Json manifest;  // the stored manifest; null when its text is not valid JSON
  std::string checked_out_at;
  std::string status;  // "checked-out", "returned", "revoked" or "lost"
  std::string status_changed_at;
  std::optional<std::string> returned_manifest_sha;
  std::optional<std::string> reviewed_at;
  std::optional<std::string> returned_session_id;
  std::optional<std::string> issued_packet_sha;
};

// The columns every reading query selects, in the row mapping's order ("SELECT " + this + tail).
inline constexpr std::string_view kCheckedOutColumns =
    "token, student_id, label, manifest, checked_out_at, status, status_changed_at, returned_manifest_sha, "
    "reviewed_at, returned_session_id, issued_packet_sha";

// The record of the current row: columns 0 to 6 as text (column 3 parsed as JSON, null when it
// does not parse), 7 to 10 as optional text; the first column that does not read fails.
std::expected<CheckedOutObservation, db::SqlError> checked_out_from_row(const db::Statement& row);

// The eleven keys in this order: token, studentId, label, manifest, checkedOutAt, status,
// statusChangedAt, returnedManifestSha, reviewedAt, returnedSessionId, issuedPacketSha; absent
// values are null members, never missing ones.
OrderedJson checked_out_to_json(const CheckedOutObservation& checkout);

// Binds `token` to the statement's one parameter and maps its first row: none when the query
// yields no row, else the record or the failure.
std::expected<std::optional<CheckedOutObservation>, db::SqlError> query_checked_out_row(db::Statement& statement,
                                                                                        std::string_view token);

}  // namespace palisor::checkouts
