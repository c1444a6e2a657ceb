#include "engine/program_engine.hpp"

#include <cerrno>

namespace palisor::ble_helper::engine {

std::unique_ptr<ProgramEngine> make_program_engine(const char* sim_path, ble::WarningSink warn, rt::PickStart pick) {
  auto program = std::make_unique<ProgramEngine>();
  ble::Platform* platform = nullptr;
  if (sim_path != nullptr) {
    auto peer = ble::SimPeer::connect(sim_path, program->clock, warn);
    if (peer) {
      program->peer = std::move(*peer);
      platform = &program->peer->platform();
    } else if (warn) {
      warn("warning: simulated Bluetooth radio unavailable: " + peer.error());
    }
  }
  // A set sim_path whose peer failed to connect skips BlueZ and falls to the adapterless platform,
  // so a simulated run never touches the real radio.
  if (platform == nullptr && sim_path == nullptr) {
    auto bluez = ble::bluez::BluezPlatform::open(warn);
    if (bluez) {
      program->bluez = std::move(*bluez);
      platform = program->bluez.get();
    } else if (warn && bluez.error().code != ENOENT && bluez.error().code != ECONNREFUSED) {
      // No system bus at all is a machine without a Bluetooth stack, as quiet as no adapter.
      warn("warning: BlueZ unavailable: " + bluez.error().text());
    }
  }
  if (platform == nullptr) {
    ble::SimAdapterScript none;
    none.present = false;
    program->absent = std::make_unique<ble::SimPlatform>(program->clock, std::move(none));
    platform = program->absent.get();
  }
  // Links and engine refer to objects owned by program, so those must outlive them;
  // ProgramEngine's member order destroys the engine first.
  program->links = std::make_unique<link::PairingLinks>(link::LinkEnv{*platform, ble::WaitContext{program->clock, warn}, pick});
  program->engine = std::make_unique<BleEngine>(EngineDeps{*platform, program->clock, std::move(warn), *program->links, std::move(pick)});
  return program;
}

}  // namespace palisor::ble_helper::engine
