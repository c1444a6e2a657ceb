// The companion link status record: what the current helper last reported about its link to the
// phone, and the desktop's view of the phone's voice transport. The update rules run with the
// record's lock held by the caller; the record itself has no lock.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

// The start of a new helper instance: its generation, the link fields reset, bridge_running set.
void begin_helper_instance(CompanionLinkStatus& record);

// The end of the current instance's output: link fields reset; answers whether a phone was connected.
bool end_helper_instance(CompanionLinkStatus& record);

// The "companion:voice_transport" payload: state, retrying, revision, outage_id.
OrderedJson voice_transport_payload(const CompanionLinkStatus& record);

struct PairedDevice {
  std::string id;
  std::string name;
};

// The objects of a "paired_devices" array with a string "id" and a string "name", in order.
std::vector<PairedDevice> collect_paired_devices(const nlohmann::json& devices);

}  // namespace palisor::companion
