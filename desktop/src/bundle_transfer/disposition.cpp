/*
 * Decides whether an announced bundle is pulled, acknowledged or ignored. bundle_disposition
 * settles demonstration tokens at once, checks that the live database is usable and holds both
 * locks while read_bundle_disposition decides. There a matching tombstone answers first; otherwise
 * the first checkout row found, main database before demonstration, decides by its status. A
 * failed read is logged, and the answer is Pull unless a later step gives another.
 */
#include "bundle_transfer/disposition.hpp"

#include "checkouts/bundle_checks.hpp"
#include "core/logging.hpp"
#include "db/cached_statements.hpp"
#include "db/state.hpp"

namespace palisor::bundle_transfer {
namespace {

constexpr std::string_view kDispositionLogTarget = "palisor_lib::ble_bridge";

struct CheckoutRow {
  std::string status;
  std::optional<std::string> returned_manifest_sha;
};

// Keeps two outcomes apart: an error is a failed read, an empty optional means the token has no
// row. The caller logs only the first, then tries the next connection in both cases.
std::expected<std::optional<CheckoutRow>, db::SqlError> checkout_row(db::Connection& connection, std::string_view token) {
  auto statement = db::prepare_cached_bound(
      connection, "SELECT status, returned_manifest_sha FROM checked_out_observations WHERE token = ?1", {token});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return std::optional<CheckoutRow>();
  auto status = statement->text(0);
  if (!status) return std::unexpected(std::move(status.error()));
  auto digest = statement->optional_text(1);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return std::optional<CheckoutRow>(CheckoutRow{std::move(*status), std::move(*digest)});
}

}  // namespace

Disposition read_bundle_disposition(db::Connection& main, db::Connection& demo, std::string_view token,
                                    std::string_view manifest_sha256) {
  auto tombstoned = checkouts::count_discarded_bundles(main, token, manifest_sha256);
  if (tombstoned && *tombstoned) return Disposition::Acknowledge;
  if (!tombstoned) logging::warn(kDispositionLogTarget, "bundle: tombstone read failed ({}): {}", token, tombstoned.error().message);

  for (db::Connection* connection : {&main, &demo}) {
    auto row = checkout_row(*connection, token);
    if (!row) {
      logging::warn(kDispositionLogTarget, "bundle: disposition read failed (demo={}, {}): {}", connection == &demo, token,
                    row.error().message);
      continue;
    }
    if (!*row) continue;
    const CheckoutRow& found = **row;
    if (found.status == "returned") {
      // A missing stored digest or a different one leads to Pull, so a bundle whose manifest
      // changed after its return is fetched again.
      return found.returned_manifest_sha && *found.returned_manifest_sha == manifest_sha256 ? Disposition::Acknowledge
                                                                                            : Disposition::Pull;
    }
    if (found.status == "revoked") {
      // Counts by token alone, and in the main database even when the row came from the
      // demonstration one. A tombstone for this very digest has normally answered above, so a
      // count above zero points to another manifest of the same token and gives Pull; zero gives
      // Ignore.
      auto count = db::query_int64(main.handle(), "SELECT COUNT(*) FROM discarded_bundles WHERE token = ?1", {token});
      if (!count) {
        logging::warn(kDispositionLogTarget, "bundle: has_tombstone read failed ({}): {}", token, count.error().message);
        return Disposition::Pull;
      }
      return *count <= 0 ? Disposition::Ignore : Disposition::Pull;
    }
    return Disposition::Pull;
  }
  return Disposition::Pull;
}

Disposition bundle_disposition(const AppHandle& app, std::string_view token, std::string_view manifest_sha256) {
  if (token.starts_with(kDemoTokenPrefix)) return Disposition::Ignore;
  auto state = app.try_state<db::DbState>();
  if (!state) {
    logging::warn(kDispositionLogTarget, "bundle: DB unavailable for disposition({}) — treating as Pull", token);
    return Disposition::Pull;
  }
  if (state->unavailability_reason()) {
    logging::warn(kDispositionLogTarget, "bundle: live database unusable for disposition({}) — treating as Pull", token);
    return Disposition::Pull;
  }
  auto main = state->main_connection().lock();
  // The reason is read again because the database may have become unusable while this thread
  // waited for the lock.
  if (!main || state->unavailability_reason()) {
    logging::warn(kDispositionLogTarget, "bundle: live database became unusable for disposition({}) — treating as Pull", token);
    return Disposition::Pull;
  }
  auto demo = state->demo_connection().lock();
  if (!demo) {
    logging::warn(kDispositionLogTarget, "bundle: live database became unusable for disposition({}) — treating as Pull", token);
    return Disposition::Pull;
  }
  return read_bundle_disposition(**main, **demo, token, manifest_sha256);
}

}  // namespace palisor::bundle_transfer
