#include "companion/pairing/pairing_commands.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/helper_program.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/pairing/record_waits.hpp"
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
// voice view, the hello-mismatch count and its alert, then the stored record when it is this
// phone's.
std::expected<void, std::string> forget_under_record_lock(BleBridgeState& bridge, Runtime& runtime,
                                                          const std::string& device_id) {
  std::optional<PermitQueue::Permit> permit = wait_for_record_lock();
  if (!permit) return std::unexpected(std::string(kLaneClosedText));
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
  const std::shared_ptr<PairingRecordStore> store = pairing_record_store(bridge);
  auto loaded = wait_load_record(runtime, store);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded && (*loaded)->device_id == device_id) {
    if (auto deleted = wait_delete_record(runtime, store); !deleted) {
      return std::unexpected("failed to clear companion pairing record: " + deleted.error());
    }
  }
  return {};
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

std::expected<OrderedJson, std::string> list_paired(BleBridgeState& bridge, Runtime& runtime) {
  auto loaded = wait_load_record(runtime, pairing_record_store(bridge));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  OrderedJson list = OrderedJson::array();
  if (*loaded) {
    OrderedJson entry;
    entry["id"] = (*loaded)->device_id;
    entry["name"] = (*loaded)->device_name;
    entry["confirmed"] = (*loaded)->confirmed;
    list.push_back(std::move(entry));
  }
  return list;
}

std::expected<void, std::string> forget_phone(const AppHandle& app, BleBridgeState& bridge, const std::string& device_id) {
  if (auto first = forget_under_record_lock(bridge, app.runtime(), device_id); !first) return first;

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

  commands.push_back(command::make_command(
      "companion_list_paired", Mode::TaskBlocking,
      [](const std::shared_ptr<BleBridgeState>& bridge, AppHandle& app) -> command::TextOutcome<OrderedJson> {
        return list_paired(*bridge, app.runtime());
      },
      State<BleBridgeState>{}, App{}));

  commands.push_back(command::make_command(
      "companion_forget", Mode::TaskBlocking,
      [](const std::shared_ptr<BleBridgeState>& bridge, AppHandle& app, const std::string& device_id)
          -> command::TextOutcome<void> { return forget_phone(app, *bridge, device_id); },
      State<BleBridgeState>{}, App{}, Text{"deviceId"}));

  return commands;
}

}  // namespace palisor::companion
