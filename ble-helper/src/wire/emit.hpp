// The helper's events on standard output: thirteen kinds, each written as one compact JSON object
// on one line with "type" first and the fields in their fixed order. Built by any task; written
// only by the writer task (wire/writer.hpp).
#pragma once

#include "wire/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace palisor::ble_helper::wire {

enum class LogLevel : std::uint8_t { Info, Warn, Error };

struct Ready {};
struct Status {
  bool connected = false;
  std::optional<std::string> device_id;
  HelperState helper_state = HelperState::Idle;
  bool checkout_capable = false;
  bool transfer_capable = false;
  DataPlaneState data_plane = DataPlaneState::Pending;
};
struct Cmd {
  std::string payload_b64;
};
struct Candidate {
  std::string device_id;
  std::string name;
};
struct PairedDevice {
  std::string id;
  std::string name;
};
struct PairedDevices {
  std::vector<PairedDevice> devices;
};
// The payload of a delivery is held as its bytes and written as "byte_count" (its length) and
// "data" (its Base64 text), encoded straight into the event's line.
struct L2capAudio {
  std::optional<std::uint32_t> clip_id_hash;
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> gatt_ms;
};
struct L2capBundleChunk {
  std::string token;
  std::string member_id;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> gatt_ms;
};
struct L2capBundleAbort {
  std::string token;
  std::string member_id;
  std::string reason;
};
struct Error {
  std::string message;
};
struct BondRefused {
  std::string message;
};
struct PairingFailed {
  std::string message;
};
struct PairingRefused {
  std::string message;
};
struct Log {
  LogLevel level = LogLevel::Info;
  std::string msg;
};

using Emit = std::variant<Ready, Status, Cmd, Candidate, PairedDevices, L2capAudio, L2capBundleChunk,
                          L2capBundleAbort, Error, BondRefused, PairingFailed, PairingRefused, Log>;

// Appends the event's line (the JSON object and one line feed) to `out`.
void append_emit_line(std::string& out, const Emit& event);
// The event's line in a fresh buffer that starts at 128 bytes.
std::string emit_line(const Emit& event);

// The "status" event of a snapshot.
Emit build_status_event(const StatusRecord& record);
// The "l2cap_audio", "l2cap_bundle_chunk" or "l2cap_bundle_abort" event of a delivery; the
// payload moves into the event and is released with it once written.
Emit build_l2cap_event(TransferDelivery delivery, std::optional<std::uint64_t> gatt_ms);

}  // namespace palisor::ble_helper::wire
