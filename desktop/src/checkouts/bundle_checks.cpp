#include "checkouts/bundle_checks.hpp"

#include "core/io_ports.hpp"
#include "core/logging.hpp"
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

bool bundle_is_discarded(db::Connection& main, std::string_view token, std::string_view manifest_sha256) {
  return count_discarded_bundles(main, token, manifest_sha256).value_or(false);
}

bool gc_flip_checkout(db::Connection& main, db::Connection& demo, std::string_view token) {
  for (db::Connection* connection : {&main, &demo}) {
    auto flipped = db::execute(connection->handle(),
                               "UPDATE checked_out_observations SET status = 'revoked', status_changed_at = "
                               "datetime('now')\n     WHERE token = ?1 AND status IN ('checked-out', 'lost')",
                               {token});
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
