// The engine's records that events are built from: the helper's state names, the data-plane
// state, the status snapshot and what one completed data-plane transfer yields. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::ble_helper::wire {

// In the order of the "helper_state" names.
enum class HelperState : std::uint8_t {
  Idle, Scanning, Connecting, Connected, Reconnecting, Rediscovering, Ready,
  BtPoweredOff, BtDisabled, BtUnsupported, BtUnknown,
};
enum class DataPlaneState : std::uint8_t { Pending, Gatt, Unavailable };

// "idle", "scanning", …, "bt_unknown".
std::string_view helper_state_name(HelperState state);
// "pending", "gatt" or "unavailable".
std::string_view data_plane_name(DataPlaneState state);
// True for Connected and Ready: the states with a usable link.
bool is_connected(HelperState state);

// The snapshot behind every "status" event.
struct StatusRecord {
  std::optional<std::string> device_id;
  bool checkout_capable = false;
  bool transfer_capable = false;
  DataPlaneState data_plane = DataPlaneState::Pending;
  HelperState helper_state = HelperState::Idle;
};

// One completed data-plane transfer.
struct AudioDelivery {
  std::vector<std::uint8_t> payload;
  std::optional<std::uint32_t> clip_id_hash;
};
struct BundleChunkDelivery {
  std::string token;
  std::string member_id;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> payload;
};
struct BundleAbortDelivery {
  std::string token;
  std::string member_id;
  std::string reason;
};
using TransferDelivery = std::variant<AudioDelivery, BundleChunkDelivery, BundleAbortDelivery>;

}  // namespace palisor::ble_helper::wire
