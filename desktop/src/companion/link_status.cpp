/*
 * Keeps the link record in step with what the helper reports and with the start and end of its
 * process. begin_helper_instance opens a new generation, status reports then set the connection,
 * and voice events are taken only for that generation, device and connection. A change of
 * connection resets the voice view, so a voice state never carries over to another link. The
 * revision rises with each reset and each accepted voice change, which lets a reader of the
 * payload tell newer from older. Nothing here locks, so callers must keep two threads from using
 * one record at once.
 */
#include "companion/link_status.hpp"

#include <nlohmann/json.hpp>

namespace palisor::companion {
namespace {

// A member of the wrong type is treated like a missing one, so a malformed status cannot throw
// here.
std::optional<std::string> status_string_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool bool_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Raises the revision even when the view was already disconnected.
void reset_voice_view(CompanionLinkStatus& record) {
  record.state = VoiceTransportState::Disconnected;
  record.retrying = false;
  ++record.revision;
}

std::optional<VoiceTransportState> voice_state_named(const std::string& name) {
  if (name == "disconnected") return VoiceTransportState::Disconnected;
  if (name == "recovering") return VoiceTransportState::Recovering;
  if (name == "unavailable") return VoiceTransportState::Unavailable;
  if (name == "ready") return VoiceTransportState::Ready;
  return std::nullopt;
}

std::string_view voice_state_name(VoiceTransportState state) {
  switch (state) {
    case VoiceTransportState::Disconnected: return "disconnected";
    case VoiceTransportState::Recovering: return "recovering";
    case VoiceTransportState::Unavailable: return "unavailable";
    case VoiceTransportState::Ready: return "ready";
  }
  return "disconnected";
}

struct HelperVoiceTransport {
  VoiceTransportState state;
  bool retrying;
  std::string device_id;
  std::string connection_id;
};

// The state by wire name, or a one-member object {name: null}.
std::optional<VoiceTransportState> read_voice_state(const nlohmann::json& value) {
  if (value.is_string()) return voice_state_named(value.get<std::string>());
  // {"ready": null} reads as ready; {"ready": 1} or an object with two members is refused.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return voice_state_named(value.begin().key());
  }
  return std::nullopt;
}

// Takes the event as an array of exactly four values in the order state, retrying, device,
// connection, or as an object with those members, where extra ones are ignored. The pointers refer
// into `event`, and the values are copied out only once all four have the right type.
std::optional<HelperVoiceTransport> read_helper_voice_transport(const nlohmann::json& event) {
  const nlohmann::json* state = nullptr;
  const nlohmann::json* retrying = nullptr;
  const nlohmann::json* device = nullptr;
  const nlohmann::json* connection = nullptr;
  if (event.is_array()) {
    if (event.size() != 4) return std::nullopt;
    state = &event[0];
    retrying = &event[1];
    device = &event[2];
    connection = &event[3];
  } else if (event.is_object()) {
    auto at = [&](const char* key) -> const nlohmann::json* {
      const auto found = event.find(key);
      return found == event.end() ? nullptr : &*found;
    };
    state = at("state");
    retrying = at("retrying");
    device = at("device_id");
    connection = at("connection_id");
    if (!state || !retrying || !device || !connection) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const auto voice = read_voice_state(*state);
  if (!voice || !retrying->is_boolean() || !device->is_string() || !connection->is_string()) return std::nullopt;
  return HelperVoiceTransport{*voice, retrying->get<bool>(), device->get<std::string>(), connection->get<std::string>()};
}

}  // namespace

// Applies one status report and answers whether the link has just come up or just gone down. A
// move from one connection straight to another gives neither edge, though it does reset the voice
// view.
StatusEdges apply_helper_status(CompanionLinkStatus& record, const nlohmann::json& status) {
  const bool was_connected = record.connected;
  const bool is_object = status.is_object();
  bool connected = false;
  std::optional<std::string> device_id;
  std::optional<std::string> connection_id;
  bool changed = true;
  if (is_object) {
    connected = bool_member(status, "connected");
    device_id = status_string_member(status, "device_id");
    connection_id = status_string_member(status, "connection_id");
    // An empty id counts as none, so it can match neither the retired connection nor a voice
    // event.
    if (connection_id && connection_id->empty()) connection_id.reset();
    // A late report of a connection already retired is dropped whole, before the record is
    // touched. A report that says disconnected still goes through.
    if (connected && connection_id && connection_id == record.retired_connection_id) return {};
    // Compared before the record is overwritten. Repeating the same connected status leaves the
    // voice view and revision alone and refreshes only the other fields, while a disconnected one
    // resets the view each time.
    changed = !connected || device_id != record.device_id || connection_id != record.connection_id;
  }
  if (changed) reset_voice_view(record);
  record.connected = connected;
  record.device_id = device_id;
  // A connection id is kept only while connected, whereas the device id stays as reported.
  record.connection_id = connected ? connection_id : std::nullopt;
  if (is_object) {
    record.helper_state = status_string_member(status, "helper_state").value_or("idle");
    record.checkout_capable = bool_member(status, "checkout_capable");
    record.transfer_capable = bool_member(status, "transfer_capable");
    const auto plane = status_string_member(status, "data_plane");
    // A missing or unknown name clears the plane instead of keeping the earlier value.
    record.data_plane = !plane                  ? std::nullopt
                        : *plane == "pending"     ? std::optional(DataPlaneState::Pending)
                        : *plane == "gatt"        ? std::optional(DataPlaneState::Gatt)
                        : *plane == "unavailable" ? std::optional(DataPlaneState::Unavailable)
                                                  : std::nullopt;
  } else {
    // A status that is no object, null for instance, counts as a disconnect and clears what the
    // helper had claimed.
    record.helper_state = "idle";
    record.checkout_capable = false;
    record.transfer_capable = false;
    record.data_plane.reset();
  }
  return {connected && !was_connected, was_connected && !connected};
}

bool apply_voice_transport(CompanionLinkStatus& record, std::uint64_t generation, const nlohmann::json& event) {
  const auto voice = read_helper_voice_transport(event);
  if (!voice) return false;
  // An event from an earlier helper instance or another connection must not change this one. A
  // record without an id never equals the event's string, so it refuses too. Disconnected is not
  // taken from events: it is set by the resets in this code.
  if (generation != record.helper_generation || !record.connected || record.device_id != voice->device_id ||
      record.connection_id != voice->connection_id || voice->state == VoiceTransportState::Disconnected) {
    return false;
  }
  VoiceTransportState next = voice->state;
  // Once unavailable, the voice link stays so until it is ready or the view is reset. If
  // recovering with retrying true follows unavailable with retrying false, the state stays,
  // retrying becomes true and the revision rises by one, with no new outage.
  if (record.state == VoiceTransportState::Unavailable && next == VoiceTransportState::Recovering) {
    next = VoiceTransportState::Unavailable;
  }
  if (next == record.state && voice->retrying == record.retrying) return false;
  // Counts an outage once per connection until voice is ready again. On connection "c1",
  // unavailable takes outage_id from 0 to 1; if the view is reset and "c1" turns unavailable
  // again, it stays 1. With a ready in between, the next unavailable makes it 2. The resets leave
  // outage_connection_id alone for this reason.
  if (next == VoiceTransportState::Ready) {
    record.outage_connection_id.reset();
  } else if (next == VoiceTransportState::Unavailable && record.state != VoiceTransportState::Unavailable &&
             record.outage_connection_id != voice->connection_id) {
    ++record.outage_id;
    record.outage_connection_id = voice->connection_id;
  }
  record.state = next;
  record.retrying = voice->retrying;
  ++record.revision;
  return true;
}

// The new generation makes voice events of the previous instance fail the check in
// apply_voice_transport. The retired connection id is dropped as well, so it cannot suppress a
// status from the new instance.
void begin_helper_instance(CompanionLinkStatus& record) {
  ++record.helper_generation;
  record.connected = false;
  record.connection_id.reset();
  record.retired_connection_id.reset();
  record.data_plane.reset();
  record.bridge_running = true;
  record.helper_unavailable.reset();
  reset_voice_view(record);
}

// Answers whether a link was up, read before the fields are cleared. The generation stays as it
// is; late voice events are refused because the record is no longer connected.
bool end_helper_instance(CompanionLinkStatus& record) {
  const bool was_connected = record.connected;
  record.connected = false;
  record.bridge_running = false;
  record.connection_id.reset();
  reset_voice_view(record);
  record.data_plane.reset();
  return was_connected;
}

OrderedJson voice_transport_payload(const CompanionLinkStatus& record) {
  OrderedJson payload;
  payload["state"] = voice_state_name(record.state);
  payload["retrying"] = record.retrying;
  payload["revision"] = record.revision;
  payload["outage_id"] = record.outage_id;
  return payload;
}

std::string_view data_plane_name(DataPlaneState plane) {
  switch (plane) {
    case DataPlaneState::Pending: return "pending";
    case DataPlaneState::Gatt: return "gatt";
    case DataPlaneState::Unavailable: return "unavailable";
  }
  return "pending";
}

// Entries without a string id and name are skipped one by one, so a bad entry does not cost the
// others. Order and duplicates are kept, and anything but an array gives an empty list.
std::vector<PairedDevice> collect_paired_devices(const nlohmann::json& devices) {
  std::vector<PairedDevice> out;
  if (!devices.is_array()) return out;
  for (const auto& element : devices) {
    if (!element.is_object()) continue;
    auto id = status_string_member(element, "id");
    auto name = status_string_member(element, "name");
    if (id && name) out.push_back({std::move(*id), std::move(*name)});
  }
  return out;
}

}  // namespace palisor::companion
