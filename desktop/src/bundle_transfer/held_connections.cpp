/*
 * Takes the main lock before the demonstration lock; if the second fails, returning releases the
 * first, so callers hold both or neither.
 */
#include "bundle_transfer/held_connections.hpp"

#include <utility>

namespace palisor::bundle_transfer {

std::expected<HeldConnections, std::string> lock_main_then_demo(db::DbState& state) {
  auto main = db::select_connection(state, false);
  if (!main) return std::unexpected(std::move(main.error().message));
  auto demo = state.demo_connection().lock();
  if (!demo) return std::unexpected(std::string(demo.error().kText));
  return HeldConnections{std::move(*main), std::move(*demo)};
}

}  // namespace palisor::bundle_transfer
