// The companion link status record: what the current helper last reported about its link to the
// phone, the desktop's view of the phone's voice transport, and the helper program the bridge
// starts with the reason it cannot be started, if so. The update rules run with the record's lock
// held by the caller; the record itself has no lock.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::companion {

enum class VoiceTransportState : std::uint8_t { Disconnected = 0, Recovering = 1, Unavailable = 2, Ready = 3 };
enum class DataPlaneState : std::uint8_t { Pending, Gatt, Unavailable };

struct CompanionLinkStatus {
  bool connected = false;
  std::optional<std::string> device_id;
  bool bridge_running = false;
  std::string helper_state;
  bool checkout_capable = false;
  bool transfer_capable = false;
  std::optional<DataPlaneState> data_plane;
  std::optional<std::string> connection_id;          // kept only while connected
  std::optional<std::string> retired_connection_id;  // status events naming it are ignored
  std::uint64_t helper_generation = 0;
  VoiceTransportState state = VoiceTransportState::Disconnected;
  bool retrying = false;
  std::uint64_t revision = 0;
  std::uint64_t outage_id = 0;
  std::optional<std::string> outage_connection_id;
  // The helper program the supervisor starts (set when the supervisor starts; none without one).
  std::optional<std::filesystem::path> helper_program;
  // Why that program cannot be started ("BLE helper binary not found at: …"), as the last spawn or
  // pairing start found it; cleared by the next helper start.
  std::optional<std::string> helper_unavailable;
};

struct StatusEdges {
  bool came_up = false;
  bool went_down = false;
};

// Applies a helper "status" event (any JSON value; not an object counts as no link).
StatusEdges apply_helper_status(CompanionLinkStatus& record, const nlohmann::json& status);

// Applies a helper "voice_transport" event of the helper with `generation`; true when the voice
// view changed.
bool apply_voice_transport(CompanionLinkStatus& record, std::uint64_t generation, const nlohmann::json& event);

// The start of a new helper instance: its generation, the link fields reset, bridge_running set,
// no unavailable helper.
void begin_helper_instance(CompanionLinkStatus& record);

// The end of the current instance's output: link fields reset; answers whether a phone was connected.
bool end_helper_instance(CompanionLinkStatus& record);

// "pending", "gatt" or "unavailable".
std::string_view data_plane_name(DataPlaneState plane);

// The "companion:voice_transport" payload: state, retrying, revision, outage_id.
OrderedJson voice_transport_payload(const CompanionLinkStatus& record);

struct PairedDevice {
  std::string id;
  std::string name;
};

// The objects of a "paired_devices" array with a string "id" and a string "name", in order.
std::vector<PairedDevice> collect_paired_devices(const nlohmann::json& devices);

}  // namespace palisor::companion
