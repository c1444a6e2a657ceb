// What the engine's own tasks tell it: engine events (scan, unpair, drain timer) and session
// events (the link task and its session I/O), each stamped with the generation its task was
// started with, and what the engine hands a link task: write requests and the transfer
// expectation. Plain values.
#pragma once

#include "engine/expectation.hpp"
#include "runtime/channel.hpp"
#include "runtime/latest_value.hpp"
#include "wire/emit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace palisor::ble_helper::engine {

struct ScanFound {
  std::string device_id;
  std::string name;
  friend bool operator==(const ScanFound&, const ScanFound&) = default;
};
struct ScanTimedOut {
  friend bool operator==(const ScanTimedOut&, const ScanTimedOut&) = default;
};
struct ScanFailed {
  std::string text;
  friend bool operator==(const ScanFailed&, const ScanFailed&) = default;
};
using ScanOutcome = std::variant<ScanFound, ScanTimedOut, ScanFailed>;

struct DrainDeadline {
  std::uint64_t generation = 0;
};
struct ScanFinished {
  ScanOutcome outcome;
  std::uint64_t generation = 0;
};
struct UnpairFinished {
  std::uint64_t generation = 0;
};
using EngineEvent = std::variant<DrainDeadline, ScanFinished, UnpairFinished>;

// The phone's four writable characteristics, numbered as the write request carries them.
enum class WriteTarget : std::uint8_t { StateIn = 0, ManifestIn = 1, CheckoutIn = 2, TransferIn = 3 };

// One write handed to the link's session I/O; its id comes back with the outcome, so an outcome
// that belongs to an earlier hand-over is recognised.
struct WriteRequest {
  std::uint64_t write_id = 0;
  std::vector<std::uint8_t> bytes;
  WriteTarget target = WriteTarget::StateIn;
};

namespace session {
struct Connecting {};
struct Connected {};
struct Ready {
  bool announce = false;
  bool checkout_in = false;
  bool transfer_in = false;
  wire::DataPlaneState data_plane = wire::DataPlaneState::Pending;
  // The device's id as the platform names it once paired, when it differs from the id the link
  // started with (a platform whose id follows the phone's identity address learns it only then).
  std::optional<std::string> device_id = std::nullopt;
};
struct Rediscovering {};
struct Reconnecting {
  std::string message;
};
struct PairingFailed {
  std::string message;
};
struct BondRefused {
  std::string message;
};
struct WriteDone {
  std::uint64_t write_id = 0;
  std::optional<std::string> error;
};
struct CheckoutAuthRejected {
  std::uint64_t write_id = 0;
  std::string error;
};
struct PhoneCommand {
  std::vector<std::uint8_t> bytes;
};
struct Forward {
  wire::Emit event;
};
struct Log {
  std::string message;
  wire::LogLevel level = wire::LogLevel::Info;
};
}  // namespace session

using SessionEventKind =
    std::variant<session::Connecting, session::Connected, session::Ready, session::Rediscovering,
                 session::Reconnecting, session::PairingFailed, session::BondRefused, session::WriteDone,
                 session::CheckoutAuthRejected, session::PhoneCommand, session::Forward, session::Log>;

struct SessionEvent {
  std::uint64_t generation = 0;
  SessionEventKind kind;
};

inline constexpr std::size_t kSessionEventCapacity = 32;

// Everything a pairing link task is started with.
struct LinkTaskStart {
  std::string device_id;
  std::string name;
  bool pinned = false;
  std::uint64_t generation = 0;
  rt::Receiver<WriteRequest> writes;
  rt::LatestValue<TransferExpectation>::Taker expectation;
  rt::Sender<SessionEvent> events;
};

}  // namespace palisor::ble_helper::engine
