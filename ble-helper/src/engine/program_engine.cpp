#include "engine/program_engine.hpp"

#include <asio/use_awaitable.hpp>

namespace palisor::ble_helper::engine {

rt::TaskHandle<void> UnpairableLinks::start(const asio::any_io_executor& executor, LinkTaskStart start) {
  return rt::spawn_task(executor, [](LinkTaskStart start) -> asio::awaitable<void> {
    SessionEvent failed{start.generation, session::PairingFailed{"pairing failed: this platform cannot pair devices"}};
    const bool sent = co_await start.events.async_send(std::move(failed), asio::use_awaitable);
    (void)sent;
  }(std::move(start)));
}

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
  if (platform == nullptr) {
    ble::SimAdapterScript none;
    none.present = false;
    program->absent = std::make_unique<ble::SimPlatform>(program->clock, std::move(none));
    platform = program->absent.get();
  }
  program->engine = std::make_unique<BleEngine>(EngineDeps{*platform, program->clock, std::move(warn), program->links, std::move(pick)});
  return program;
}

}  // namespace palisor::ble_helper::engine
