// The engine the program runs: the Bluetooth engine over the simulated radio of the peer named
// by PALISOR_BLE_SIM; without the variable over BlueZ on the system bus (which reports no
// adapter when org.bluez is neither running nor activatable); over a platform without an adapter
// when the peer or the system bus cannot be reached (the status is then "bt_unsupported").
// Built once by the entry; it only connects, so "ready" never waits for the radio.
#pragma once

#include "engine/ble_engine.hpp"
#include "link/link_task.hpp"
#include "platform/bluez/bluez_platform.hpp"
#include "platform/sim_peer.hpp"

#include "platform/clock/clock.hpp"

#include <memory>

namespace palisor::ble_helper::engine {

struct ProgramEngine {
  clock::SystemClock clock;
  std::unique_ptr<ble::SimPeer> peer;
  std::unique_ptr<ble::bluez::BluezPlatform> bluez;
  std::unique_ptr<ble::SimPlatform> absent;  // when there is no peer
  std::unique_ptr<link::PairingLinks> links;
  std::unique_ptr<BleEngine> engine;
};

// `sim_path` is the value of PALISOR_BLE_SIM (null when unset); `warn` writes standard-error lines.
std::unique_ptr<ProgramEngine> make_program_engine(const char* sim_path, ble::WarningSink warn, rt::PickStart pick);

}  // namespace palisor::ble_helper::engine
