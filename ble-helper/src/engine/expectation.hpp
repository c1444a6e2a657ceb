// What the engine publishes to a link's data plane for the next transfer. Plain values.
#pragma once

#include <optional>
#include <string>

namespace palisor::ble_helper::engine {

struct BundleExpectation {
  std::string token;
  std::string member_id;
  friend bool operator==(const BundleExpectation&, const BundleExpectation&) = default;
};
// What the next data-plane transfer may carry: nothing (audio) or one bundle member.
using TransferExpectation = std::optional<BundleExpectation>;

}  // namespace palisor::ble_helper::engine
