#include "companion/pairing/pairing_commands.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/helper_program.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/vault_lane.hpp"
#include "companion/session/live_session.hpp"
#include "core/json_text.hpp"

namespace palisor::companion {
namespace {

namespace ev = pairing_event;
using command::App;
using command::Mode;
using command::State;
using command::Text;

constexpr std::string_view kStartPairingLine = R"({"type":"start_pairing"})";

// Opens a new pairing window: its timer delivers WindowExpired unless a later window or the end of
// the ceremony has replaced it.
void open_pairing_window(const AppHandle& app, BleBridgeState& bridge) {
  std::lock_guard lock(bridge.pairing.window_mutex);
  const std::uint64_t number = ++bridge.pairing.window_number;
  std::weak_ptr<BleBridgeState> weak = app.try_state<BleBridgeState>();
  bridge.pairing.window = app.runtime().call_after(
      kPairingWindow,
      [app, weak, number] {
        auto held = weak.lock();
        if (!held) return;
        {
          std::lock_guard window(held->pairing.window_mutex);
          if (held->pairing.window_number != number) return;
        }
        handle_pairing_event(app, ev::WindowExpired{});
      },
      Pool::Blocking);
}

// A helper program that no start can run fails the pairing start with its text (and names it in
// the link record); none is known without a supervisor, whose missing channel fails the start.
std::expected<void, std::string> usable_helper(BleBridgeState& bridge) {
  std::optional<std::filesystem::path> program;
  {
    std::lock_guard lock(bridge.link_mutex);
    program = bridge.link.helper_program;
  }
  if (!program) return {};
  std::optional<std::string> problem = helper_program_problem(*program);
  if (!problem) return {};
  {
    std::lock_guard lock(bridge.link_mutex);
    bridge.link.helper_unavailable = *problem;
  }
  return std::unexpected(std::move(*problem));
}

// The helper's forget line: keys in sorted order, device_id first.
std::string forget_line(const std::string& device_id) {
  std::string line = "{\"device_id\":";
  {
    JsonStringAppender append(line);
    append.append(device_id);
  }
  line += ",\"type\":\"forget\"}";
  return line;
}

// The first part of a forget, under the pairing record lock: the session in memory, the link's
// voice view, the hello-mismatch count and its alert. Brief, and waits for nothing.
void drop_session_of_forget(BleBridgeState& bridge) {
  reset_companion_session(bridge);
  {
    std::lock_guard lock(bridge.link_mutex);
    CompanionLinkStatus& link = bridge.link;
    if (link.connection_id) link.retired_connection_id = std::exchange(link.connection_id, std::nullopt);
    link.state = VoiceTransportState::Disconnected;
    link.retrying = false;
    link.revision += 1;
  }
  {
    std::lock_guard lock(bridge.hello_mismatch_mutex);
    bridge.hello_mismatch = HelloMismatch{};
  }
}

// The rest of a forget, once the stored record is settled and the record lock released: a
// ceremony with this phone, the front end's view, the keep-awake guard, the helper's forget line.
std::expected<void, std::string> finish_forget(const AppHandle& app, BleBridgeState& bridge,
                                               const std::string& device_id) {
  bool clear_status = false;
  bool cancel_ceremony = false;
  {
    std::lock_guard lock(bridge.pairing.ceremony_mutex);
    const PairingCeremony& ceremony = bridge.pairing.ceremony;
    if (!ceremony_running(ceremony.phase)) {
      clear_status = true;
    } else if (ceremony.candidate && ceremony.candidate->device_id == device_id) {
      cancel_ceremony = clear_status = true;
    }
  }
  if (cancel_ceremony) handle_pairing_event(app, ev::Cancel{true});
  if (clear_status) set_pairing_phase(app, bridge, std::nullopt);

  publish_voice_transport(app, bridge);
  OrderedJson connected;
  connected["connected"] = false;
  (void)app.emit("companion:connected", connected);
  reset_capabilities(app, bridge);
  {
    std::lock_guard lock(bridge.paired_devices_mutex);
    std::erase_if(bridge.paired_devices, [&](const PairedDevice& device) { return device.id == device_id; });
  }
  // A live session's keep-awake guard goes with the phone it was taken for.
  release_sleep_guard(bridge);
  if (auto sent = send_driver_message(bridge, driver::Start{}); !sent) return sent;
  // The supervisor holds the forget until a helper has read it.
  return send_driver_message(bridge, driver::Line{.text = forget_line(device_id), .forget_device = device_id});
}

// One forget between its steps: what each step needs, the record lock from the first step to the
// settled record, and the answer.
struct ForgetRun {
  AppHandle app;
  std::shared_ptr<BleBridgeState> bridge;
  std::string device_id;
  std::shared_ptr<PairingRecordStore> store;
  TurnQueue::Permit record_lock;
  ForgetDone done;
  clock::SteadyTime deadline;  // the forget's, for its record lock, its load and its delete

  // Releases the record lock, then finishes the forget (after `settled` succeeded) and answers.
  void settle(std::expected<void, std::string> settled) {
    record_lock.release();
    if (settled) settled = finish_forget(app, *bridge, device_id);
    done(std::move(settled));
  }
};

// The stored record, deleted when it is this phone's: the lane's load, then its delete, each
// continued from the lane's answer and each within what is left of the forget's deadline.
void settle_stored_record(const std::shared_ptr<ForgetRun>& run) {
  (void)load_pairing_record(
      credential_vault_lane(), run->app.runtime(), run->store,
      [run](std::expected<std::optional<PairingRecord>, std::string> loaded) {
        if (!loaded) return run->settle(std::unexpected(std::move(loaded.error())));
        if (!*loaded || (*loaded)->device_id != run->device_id) return run->settle({});
        (void)delete_pairing_record(
            credential_vault_lane(), run->app.runtime(), run->store,
            [run](std::expected<void, std::string> deleted) {
              if (!deleted) {
                return run->settle(std::unexpected("failed to clear companion pairing record: " + deleted.error()));
              }
              run->settle({});
            },
            run->deadline);
      },
      run->deadline);
}

}  // namespace

std::expected<void, std::string> start_pairing(const AppHandle& app, BleBridgeState& bridge) {
  std::vector<PairingAction> actions = advance_pairing_ceremony(bridge, app.runtime().clock(), ev::Start{});
  if (actions.empty()) {
    emit_pairing_status(app, snapshot_pairing_status(bridge));
    return {};
  }
  run_pairing_actions(app, bridge, std::move(actions));
  cancel_pairing_window(bridge);
  open_pairing_window(app, bridge);
  // Start goes out first either way: the supervisor's own attempt reports a missing helper in
  // its phase too.
  auto sent = send_driver_message(bridge, driver::Start{});
  if (sent) sent = usable_helper(bridge);
  if (sent) sent = send_driver_message(bridge, driver::Line{std::string(kStartPairingLine)});
  if (sent) return {};
  run_pairing_actions(app, bridge, advance_pairing_ceremony(bridge, app.runtime().clock(), ev::Cancel{true}));
  cancel_pairing_window(bridge);
  return std::unexpected(std::move(sent.error()));
}

void list_paired(BleBridgeState& bridge, Runtime& runtime, ListDone done) {
  (void)load_pairing_record(
      credential_vault_lane(), runtime, pairing_record_store(bridge),
      [done = std::move(done)](std::expected<std::optional<PairingRecord>, std::string> loaded) {
        if (!loaded) return done(std::unexpected(std::move(loaded.error())));
        OrderedJson list = OrderedJson::array();
        if (*loaded) {
          OrderedJson entry;
          entry["id"] = (*loaded)->device_id;
          entry["name"] = (*loaded)->device_name;
          entry["confirmed"] = (*loaded)->confirmed;
          list.push_back(std::move(entry));
        }
        done(std::move(list));
      });
}

void forget_phone(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, std::string device_id,
                  ForgetDone done) {
  auto shared_done = std::make_shared<ForgetDone>(std::move(done));
  const clock::SteadyTime deadline = pairing_record_deadline(app.runtime());
  // Let in at once on this thread, or later on the thread that releases the lock; a forget still
  // waiting for the lock at its deadline is answered with the keyring's silent text.
  (void)acquire_until(
      pairing_record_lock(), app.runtime(), deadline,
      [app, bridge, device_id = std::move(device_id), shared_done, deadline](TurnQueue::Permit permit) mutable {
        drop_session_of_forget(*bridge);
        std::shared_ptr<PairingRecordStore> store = pairing_record_store(*bridge);
        settle_stored_record(std::make_shared<ForgetRun>(
            ForgetRun{std::move(app), std::move(bridge), std::move(device_id), std::move(store), std::move(permit),
                      std::move(*shared_done), deadline}));
      },
      [shared_done](std::string refusal) { (*shared_done)(std::unexpected(std::move(refusal))); });
}

std::vector<command::CommandSpec> pairing_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "companion_start_pairing", Mode::Task,
      [](const std::shared_ptr<BleBridgeState>& bridge, AppHandle& app) -> command::TextOutcome<void> {
        return start_pairing(app, *bridge);
      },
      State<BleBridgeState>{}, App{}));

  commands.push_back(command::make_command(
      "companion_confirm_pairing", Mode::Task,
      [](AppHandle& app) -> command::SureOutcome<void> {
        handle_pairing_event(app, ev::UserConfirm{}, "companion_confirm_pairing");
        return {};
      },
      App{}));

  commands.push_back(command::make_command(
      "companion_cancel_pairing", Mode::Task,
      [](AppHandle& app) -> command::SureOutcome<void> {
        handle_pairing_event(app, ev::Cancel{true}, "companion_cancel_pairing");
        return {};
      },
      App{}));

  // Both wait for the credential store without a thread: they answer from the lane's completion
  // (their words at the program's end come from the lane's table, kKeyringCommands).
  commands.push_back(command::make_deferred_command(
      "companion_list_paired",
      [](command::Completion<OrderedJson> done, const std::shared_ptr<BleBridgeState>& bridge, AppHandle& app) {
        list_paired(*bridge, app.runtime(), [done](std::expected<OrderedJson, std::string> listed) {
          done.answer(std::move(listed));
        });
      },
      State<BleBridgeState>{}, App{}));

  commands.push_back(command::make_deferred_command(
      "companion_forget",
      [](command::Completion<void> done, std::shared_ptr<BleBridgeState> bridge, AppHandle& app,
         std::string device_id) {
        forget_phone(app, std::move(bridge), std::move(device_id),
                     [done](std::expected<void, std::string> forgot) { done.answer(std::move(forgot)); });
      },
      State<BleBridgeState>{}, App{}, Text{"deviceId"}));

  return commands;
}

}  // namespace palisor::companion
