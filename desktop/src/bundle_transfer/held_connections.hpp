// Both database connections held together, in the one order every bundle command uses: the main
// connection first (its unavailability reason checked before and after waiting for its lock),
// then the demonstration connection. Released together when the value is dropped.
#pragma once

#include "db/state.hpp"

#include <expected>
#include <string>

namespace palisor::bundle_transfer {

struct HeldConnections {
  db::ConnectionGuard main;
  db::ConnectionGuard demo;
};

// The held pair, or the main database's unavailability reason, or the poisoned lock's text.
std::expected<HeldConnections, std::string> lock_main_then_demo(db::DbState& state);

}  // namespace palisor::bundle_transfer
