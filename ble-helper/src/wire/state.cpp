/*
 * Maps the two state enums to their wire names by table lookup and tells which helper states count
 * as connected.
 */
#include "wire/state.hpp"

#include <array>

namespace palisor::ble_helper::wire {

std::string_view helper_state_name(HelperState state) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "idle", "scanning", "connecting", "connected", "reconnecting", "rediscovering",
      "ready", "bt_powered_off", "bt_disabled", "bt_unsupported", "bt_unknown"};
  // The enumerator's value is the index, so the table must keep the enum's order: Ready is 6 and
  // gives "ready".
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view data_plane_name(DataPlaneState state) {
  static constexpr std::array<std::string_view, 3> kNames = {"pending", "gatt", "unavailable"};
  return kNames[static_cast<std::size_t>(state)];
}

bool is_connected(HelperState state) { return state == HelperState::Connected || state == HelperState::Ready; }

}  // namespace palisor::ble_helper::wire
