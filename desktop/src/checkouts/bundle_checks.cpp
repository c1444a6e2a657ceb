/*
 * Records and looks up discarded bundles, and revokes the checkout behind one in two databases. A
 * bundle is matched on token and manifest digest together, so the same token with another digest
 * does not count as discarded. The revocation goes by token alone and looks at no tombstone, so
 * the caller has to ask first.
 */
#include "checkouts/bundle_checks.hpp"

#include "checkouts/checkout_status.hpp"
#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "db/cached_statements.hpp"
#include "db/statements.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace palisor::checkouts {
namespace {

constexpr std::string_view kLogTarget = "palisor_lib::checkouts";

}  // namespace

std::expected<bool, db::SqlError> count_discarded_bundles(db::Connection& connection, std::string_view token,
                                                          std::string_view manifest_sha256) {
  auto count = db::query_int64(connection.handle(),
                               "SELECT COUNT(*) FROM discarded_bundles WHERE token = ?1 AND manifest_sha256 = ?2",
                               {token, manifest_sha256});
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

std::expected<void, db::SqlError> insert_discarded_bundle(db::Connection& main, std::string_view token,
                                                          std::string_view manifest_sha256) {
  // A skipped duplicate also ends in success: only an error of the statement is passed on, not
  // whether a row was written.
  auto inserted = db::execute_cached(
      main, "INSERT OR IGNORE INTO discarded_bundles (token, manifest_sha256) VALUES (?1, ?2)", {token, manifest_sha256});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

bool bundle_is_discarded(db::Connection& main, std::string_view token, std::string_view manifest_sha256) {
  // The error is dropped here without a log line; a caller that must tell a failed read from an
  // absent tombstone needs count_discarded_bundles.
  return count_discarded_bundles(main, token, manifest_sha256).value_or(false);
}

bool gc_flip_checkout(db::Connection& main, db::Connection& demo, std::string_view token) {
  // The two updates stand alone, so one database can end up revoked while the other failed.
  // Running it again is harmless, because a row already revoked no longer matches.
  for (db::Connection* connection : {&main, &demo}) {
    auto flipped = revoke_open_checkout(*connection, token);
    if (!flipped) {
      // The program has no console: the line goes to the log as well.
      const std::string line = fmt::format("[bundle] gc flip failed ({}): {}", token, flipped.error().message);
      write_stderr_line(line);
      logging::warn(kLogTarget, "{}", line);
    }
  }
  return true;
}

}  // namespace palisor::checkouts
