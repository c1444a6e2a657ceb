/*
 * Carries a checkout row from the database to the JSON the front end reads. The lookup by token
 * binds, steps once and hands the statement to the row mapping, which fills the record by column
 * position; the JSON step then works on the record alone. The mapping needs a statement already
 * standing on a row, and a query that selects kCheckedOutColumns in that order.
 */
#include "checkouts/checked_out_observation.hpp"

#include "db/json_values.hpp"
#include "db/query_rows.hpp"

#include <utility>

namespace palisor::checkouts {
std::expected<CheckedOutObservation, db::SqlError> checked_out_from_row(const db::Statement& row) {
  CheckedOutObservation checkout;
  std::string manifest_text;
  // The chain reads columns by position, so a new column must be added at the same place here and
  // in kCheckedOutColumns. Swapping two text columns would still compile and read, only into the
  // wrong fields. A failure in the chain comes out at finish().
  auto read = db::RowReader(row)
                  .text(checkout.token)
                  .text(checkout.student_id)
                  .text(checkout.label)
                  .text(manifest_text)
                  .text(checkout.checked_out_at)
                  .text(checkout.status)
                  .text(checkout.status_changed_at)
                  .optional_text(checkout.returned_manifest_sha)
                  .optional_text(checkout.reviewed_at)
                  .optional_text(checkout.returned_session_id)
                  .optional_text(checkout.issued_packet_sha)
                  .finish();
  if (!read) return std::unexpected(std::move(read.error()));
  // A stored manifest that does not parse is shown as null rather than failing the read.
  checkout.manifest = parse_json(manifest_text).value_or(Json(nullptr));
  return checkout;
}

OrderedJson checked_out_to_json(const CheckedOutObservation& checkout) {
  OrderedJson object = OrderedJson::object();
  object["token"] = checkout.token;
  object["studentId"] = checkout.student_id;
  object["label"] = checkout.label;
  // Goes in as a JSON value, not as its stored text, so the reader gets a nested object and need
  // not parse it again.
  object["manifest"] = OrderedJson(checkout.manifest);
  object["checkedOutAt"] = checkout.checked_out_at;
  object["status"] = checkout.status;
  object["statusChangedAt"] = checkout.status_changed_at;
  object["returnedManifestSha"] = db::json_or_null<OrderedJson>(checkout.returned_manifest_sha);
  object["reviewedAt"] = db::json_or_null<OrderedJson>(checkout.reviewed_at);
  object["returnedSessionId"] = db::json_or_null<OrderedJson>(checkout.returned_session_id);
  object["issuedPacketSha"] = db::json_or_null<OrderedJson>(checkout.issued_packet_sha);
  return object;
}

std::expected<std::optional<CheckedOutObservation>, db::SqlError> query_checked_out_row(db::Statement& statement,
                                                                                        std::string_view token) {
  if (auto bound = statement.bind_text(1, token); !bound) return std::unexpected(std::move(bound.error()));
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a success holding an empty optional, which keeps an unknown token apart from a
  // failed query.
  if (!*row) return std::optional<CheckedOutObservation>{};
  auto checkout = checked_out_from_row(statement);
  if (!checkout) return std::unexpected(std::move(checkout.error()));
  return std::optional<CheckedOutObservation>(std::move(*checkout));
}

}  // namespace palisor::checkouts
