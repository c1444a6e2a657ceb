// The Bluetooth engine: the one task that owns adapter, radio, pairing and link state. It finds
// the default adapter and its radio, follows the radio's power state, serves its four inputs
// (commands, engine events, session events, radio changes) one item at a time in a fair loop,
// runs the scan, unpair and link tasks with generation numbers, keeps the phone-bound write
// queue, and reports everything as events.
#pragma once

#include "engine/engine.hpp"
#include "engine/messages.hpp"
#include "engine/scan.hpp"
#include "engine/write_queue.hpp"
#include "platform/await_bounded.hpp"
#include "platform/platform.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace palisor::ble_helper::engine {

enum class RadioState : std::uint8_t { On, Off, Disabled, Unsupported, Unknown };

// How long the engine's end (and a forget of another device) waits for a running unpair before
// it gives the unpair up; the device then stays bonded, and the log says so.
inline constexpr clock::Duration kUnpairGrace = std::chrono::seconds(2);

// Maps the platform's radio power value (0 On, 1 Off, 2 Disabled, anything else unknown).
RadioState radio_state_from(ble::RadioPower power);
// The helper state the radio allows: idle when on, else the matching "bt_" state.
wire::HelperState radio_helper_state(RadioState state);
// "on", "off", "disabled", "unsupported" or "unknown".
std::string_view radio_state_name(RadioState state);

// Starts the pairing link task of one link (its body connects, pairs and runs the session).
class LinkTaskFactory {
 public:
  virtual ~LinkTaskFactory() = default;
  virtual rt::TaskHandle<void> start(const asio::any_io_executor& executor, LinkTaskStart start) = 0;
};

struct EngineDeps {
  ble::Platform& platform;
  clock::Clock& clock;
  ble::WarningSink warn;  // standard-error lines
  LinkTaskFactory& links;
  rt::PickStart pick;
};

class BleEngine final : public Engine {
 public:
  explicit BleEngine(EngineDeps deps) : deps_(std::move(deps)) {}
  asio::awaitable<void> run(EventSender events, CommandReceiver commands) override;

 private:
  struct Pinned {
    std::string id;
    std::string name;
  };
  enum class LinkPhase : std::uint8_t { Idle, Connecting, Rediscovering, Reconnecting, Connected };
  struct Link {
    LinkPhase phase = LinkPhase::Idle;
    std::string device_id;
    std::string name;
    bool pinned = false;
    wire::DataPlaneState data_plane = wire::DataPlaneState::Pending;
    bool checkout_in = false;
    bool transfer_in = false;
    bool exists() const { return phase != LinkPhase::Idle; }
    bool connected() const { return phase == LinkPhase::Connected; }
  };
  enum class CandidateClose : std::uint8_t { None, StayIdle, RestartPairing };
  struct RadioRegistration {
    ble::RadioPtr radio;
    std::uint64_t token = 0;
  };

  ble::WaitContext wait() const { return ble::WaitContext{deps_.clock, deps_.warn}; }
  void warn(const std::string& line) const {
    if (deps_.warn) deps_.warn(line);
  }

  // Start-up and the loop.
  asio::awaitable<void> start_radio();
  asio::awaitable<void> loop();
  asio::awaitable<void> on_radio_change();
  void remove_radio_handler();

  // Output and status.
  asio::awaitable<void> emit(wire::Emit event);
  asio::awaitable<void> log(wire::LogLevel level, std::string text);
  asio::awaitable<void> error(std::string message);
  asio::awaitable<void> emit_status();
  asio::awaitable<void> set_helper_state(wire::HelperState state);
  asio::awaitable<void> set_status_device(std::optional<std::string> device_id);
  asio::awaitable<void> sync_capabilities();
  asio::awaitable<void> emit_paired_devices();
  // `outcome` is what joining an ended task answered (an rt::Outcome).
  template <class Outcome>
  asio::awaitable<void> report_task_panic(std::string_view label, const Outcome& outcome);

  // Commands.
  asio::awaitable<void> handle_command(wire::HelperCommand command);
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> decode_payload(const std::string& text);
  asio::awaitable<void> set_pin(wire::SetPin command);
  asio::awaitable<void> forget(wire::Forget command);
  asio::awaitable<void> l2cap_mode(wire::L2capMode command);
  asio::awaitable<void> set_transfer_expectation(TransferExpectation expectation);

  // Tasks.
  asio::awaitable<void> stop_scan();
  asio::awaitable<void> start_scan();
  asio::awaitable<void> abort_unpair_task();
  asio::awaitable<void> join_unpair_task();
  asio::awaitable<void> settle_unpair_task();

  // Pairing and the link lifecycle.
  asio::awaitable<void> start_pairing();
  asio::awaitable<void> cancel_pairing();
  asio::awaitable<void> finish_candidate_drain(std::string_view outcome);
  asio::awaitable<void> teardown_link();
  asio::awaitable<void> settle_idle();
  asio::awaitable<void> reconnect_pinned();
  asio::awaitable<void> spawn_link_task(std::string device_id, std::string name, bool pinned);
  asio::awaitable<void> release_finished_link();

  // Engine and session events.
  asio::awaitable<void> handle_engine_event(EngineEvent event);
  asio::awaitable<void> handle_session_event(SessionEvent event);
  asio::awaitable<void> handle_drain_session_event(SessionEventKind kind);
  asio::awaitable<void> end_pairing_attempt(wire::Emit event, std::string text);
  asio::awaitable<void> finish_write(std::uint64_t write_id, std::optional<std::string> error);
  void pump_writes();

  EngineDeps deps_;
  asio::any_io_executor executor_;

  std::optional<RadioRegistration> radio_;
  RadioState radio_state_ = RadioState::Unsupported;
  wire::StatusRecord status_;
  Link link_;
  std::optional<Pinned> pin_;
  bool pairing_armed_ = false;
  CandidateClose candidate_close_ = CandidateClose::None;
  std::uint64_t drain_generation_ = 0;
  WriteQueue writes_;
  std::set<std::string> forgotten_devices_;
  std::optional<std::string> unpairing_device_id_;

  EventSender event_tx_;
  CommandReceiver* commands_ = nullptr;  // run()'s own, while the loop runs
  rt::Sender<EngineEvent> engine_event_tx_;
  rt::Receiver<EngineEvent> engine_event_rx_;
  rt::Sender<SessionEvent> session_event_tx_;
  rt::Receiver<SessionEvent> session_event_rx_;
  rt::Receiver<std::monostate> radio_rx_;

  std::optional<rt::TaskHandle<void>> scan_task_;
  std::uint64_t scan_generation_ = 0;
  std::optional<rt::TaskHandle<void>> link_task_;
  std::optional<rt::Sender<WriteRequest>> session_tx_;
  std::optional<rt::LatestValue<TransferExpectation>::Setter> expectation_tx_;
  std::uint64_t link_generation_ = 0;
  std::optional<rt::TaskHandle<UnpairResult>> unpair_task_;
  std::uint64_t unpair_generation_ = 0;
};

}  // namespace palisor::ble_helper::engine
