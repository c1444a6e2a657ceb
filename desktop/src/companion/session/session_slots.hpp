// The live-session slots of the companion bridge state: the texts the handshake
// replays after a reconnect, the one voice clip the phone announced, the acknowledgements that
// checkout commands wait for, the count of hellos for another pairing, and the system ports the
// session commands use. Plain types; each lives behind its own lock in BleBridgeState.
#pragma once

#include "platform/power/sleep_inhibitor.hpp"
#include "platform/sysinfo/host_name.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace palisor::companion {

// The one voice clip the phone announced with voice_clip_start during a live session.
struct ExpectedClip {
  std::string session_token;
  std::uint32_t clip_id = 0;
  friend bool operator==(const ExpectedClip&, const ExpectedClip&) = default;
};

// What an acknowledgement from the phone answers.
enum class AckKind : std::uint8_t { Checkout, Revoke };

// "Checkout" or "Revoke".
constexpr std::string_view ack_kind_name(AckKind kind) { return kind == AckKind::Checkout ? "Checkout" : "Revoke"; }

// The waiting side of each (token, kind): its waiter's number (each registration has its own, so a
// waiter removes only its own entry) and the hand-over of the phone's outcome word, called once
// outside the lock.
struct PendingAck {
  std::uint64_t waiter = 0;
  std::function<void(std::string)> deliver;
};
using PendingAcks = std::map<std::pair<std::string, AckKind>, PendingAck>;

// Hellos that named another pairing since the last confirmed handshake; latched at the third.
struct HelloMismatch {
  std::uint8_t count = 0;  // saturates at 255
  bool latched = false;
};

// The system facilities of the session commands; tests replace them before the bridge is shared.
struct SessionPorts {
  std::shared_ptr<power::SleepInhibitor> sleep_inhibitor = power::logind_sleep_inhibitor();
  std::shared_ptr<sysinfo::HostNameSource> host_names = sysinfo::system_host_name_source();
};

// A copy of a text slot, taken under its lock.
inline std::optional<std::string> copy_slot(std::mutex& mutex, const std::optional<std::string>& slot) {
  std::lock_guard lock(mutex);
  return slot;
}

// An optional number as the bridge's log lines show it: "Some(7)" or "None".
inline std::string debug_number(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace palisor::companion
