/*
 * Builds the companion_status reply as JSON and registers the command that returns it.
 * companion_status_json copies the link, handshake, sleep guard, pairing and capability parts in
 * turn, and record_fields lists the same members by name for the command's reply type. A member
 * added to one has to be added to the other.
 */
#include "companion/status_command.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_ceremony.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace palisor::companion {
namespace {

// Failures the front end shows from its own state: the reply's phase is null for them.
constexpr std::array<std::string_view, 5> kQuietFailures = {"timeout", "bond_refused", "window_closed",
                                                            "already_paired", "connection_refused"};

// Phases with a detail carry it in a member of their own: a code phase with text "1234" becomes
// {"code":"1234","phase":"code"}.
Json pairing_phase_json(const StatusPhase& phase) {
  Json out = Json::object();
  switch (phase.kind) {
    case StatusKind::Scanning: out["phase"] = "scanning"; break;
    case StatusKind::Code:
      out["phase"] = "code";
      out["code"] = phase.text;
      break;
    case StatusKind::Waiting: out["phase"] = "waiting"; break;
    case StatusKind::Paired:
      out["phase"] = "paired";
      out["deviceName"] = phase.text;
      break;
    case StatusKind::Committed:
      out["phase"] = "committed";
      out["deviceName"] = phase.text;
      break;
    case StatusKind::Failed:
      // Returns JSON null in place of the whole object, so a failure with "timeout" looks the same
      // as no phase, while a reason outside the list is sent with its text.
      if (std::ranges::find(kQuietFailures, phase.text) != kQuietFailures.end()) return nullptr;
      out["phase"] = "failed";
      out["reason"] = phase.text;
      break;
    case StatusKind::Incomplete: out["phase"] = "incomplete"; break;
  }
  return out;
}

}  // namespace

Json pairing_status_json(const PairingStatus& status) {
  Json out = Json::object();
  out["revision"] = status.revision;
  out["changed_at_ms"] = status.changed_at_ms;
  out["phase"] = status.phase ? pairing_phase_json(*status.phase) : Json(nullptr);
  return out;
}

Json companion_status_json(BleBridgeState& bridge) {
  Json out = Json::object();
  {
    // The block ends the lock before the next part is read, so no two of these locks are held at
    // once in this function.
    std::lock_guard lock(bridge.link_mutex);
    const CompanionLinkStatus& link = bridge.link;
    out["connected"] = link.connected;
    out["device_id"] = link.device_id ? Json(*link.device_id) : Json(nullptr);
    out["bridge_running"] = link.bridge_running;
    out["helper_state"] = link.helper_state;
    out["checkout_capable"] = link.checkout_capable;
    out["transfer_capable"] = link.transfer_capable;
    // Left out when unset, unlike device_id, which is then sent as null; a reader has to handle
    // both forms.
    if (link.data_plane) out["data_plane"] = std::string(data_plane_name(*link.data_plane));
    if (link.helper_unavailable) out["helper_unavailable"] = *link.helper_unavailable;
    out["voice_transport"] = Json(voice_transport_payload(link));
  }
  bool connected = false;
  {
    std::lock_guard lock(bridge.link_mutex);
    connected = bridge.link.connected;
  }
  bool established = false;
  {
    std::lock_guard lock(bridge.handshake_mutex);
    established = bridge.handshake.session_established();
  }
  // Established keys alone do not count: while the link is down the reply says false even if the
  // handshake state still holds keys.
  out["session_established"] = connected && established;
  {
    std::lock_guard lock(bridge.sleep_guard_mutex);
    out["sleep_guard"] = std::string(sleep_guard_name(bridge.sleep_guard));
  }
  // Called with none of this function's locks held.
  out["pairing"] = pairing_status_json(snapshot_pairing_status(bridge));
  {
    std::lock_guard lock(bridge.capabilities_mutex);
    // Null means that no capabilities are stored, which differs from a stored but empty value.
    out["phone_capabilities"] = bridge.phone_capabilities ? Json(*bridge.phone_capabilities) : Json(nullptr);
  }
  return out;
}

// Lists every member the reply can have, including data_plane and helper_unavailable, which a
// given reply may lack.
std::vector<std::string> record_fields(std::type_identity<CompanionStatus>) {
  return {"bridge_running", "checkout_capable", "connected", "data_plane", "device_id", "helper_state",
          "helper_unavailable", "pairing", "phone_capabilities", "session_established", "sleep_guard", "transfer_capable",
          "voice_transport"};
}

std::vector<command::CommandSpec> companion_status_commands() {
  std::vector<command::CommandSpec> list;
  list.push_back(command::make_command(
      "companion_status", command::Mode::Task,
      [](std::shared_ptr<BleBridgeState> bridge) -> command::SureOutcome<command::One<CompanionStatus>> {
        // CompanionStatus is an empty type that stands for the reply's shape; the value handed
        // back is the Json itself.
        return companion_status_json(*bridge);
      },
      command::State<BleBridgeState>{}));
  return list;
}

}  // namespace palisor::companion
