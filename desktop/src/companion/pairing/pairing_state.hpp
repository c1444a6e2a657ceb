// The pairing ceremony's types: the ceremony record kept in BleBridgeState behind its own lock, the
// published pairing status behind another (ceremony lock first where both are held), the events
// that move the ceremony and the actions its steps answer. Secrets here are SecretBytes or hold
// them, so replacing or dropping one wipes it.
#pragma once

#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/secret_bytes.hpp"
#include "companion_crypto/x25519.hpp"
#include "platform/clock/clock.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::companion {

class PairingRecordStore;

using companion_crypto::Key32;
using companion_crypto::Mac16;
using companion_crypto::PublicKey;

enum class PairingPhase : std::uint8_t {
  Idle = 0,              // no ceremony since the program started
  Scanning = 1,          // waiting for the helper to offer a phone
  Exchanging = 2,        // pair_init sent, waiting for the phone's public key
  Displaying = 3,        // comparison code shown, waiting for the user
  DesktopConfirmed = 4,  // pair_confirm sent, waiting for the phone's commitment
  Committing = 5,        // commitment verified, the record is being stored
  Committed = 6,         // record stored
  Failed = 7,            // ended by a terminal failure
};

std::string_view pairing_phase_name(PairingPhase phase);

// Scanning to Committing: a ceremony is under way.
constexpr bool ceremony_running(PairingPhase phase) {
  return phase >= PairingPhase::Scanning && phase <= PairingPhase::Committing;
}

enum class FailureKind : std::uint8_t {
  UserCancelled = 0,
  PhoneCancelled = 1,
  AlreadyPaired = 2,
  BondRefused = 3,
  WindowClosed = 4,
  ConnectionRefused = 5,
  Timeout = 6,
  ZeroSharedSecret = 7,
  CandidateReemitted = 8,
  ProtocolViolation = 9,
  CommitMacMismatch = 10,
  PersistFailed = 11,
};

// The reason published when the failure ends the ceremony.
std::string_view terminal_reason(FailureKind kind);
// The detail logged with the failure ("zero_shared_secret", …); none for most kinds.
std::optional<std::string_view> failure_detail(FailureKind kind);
// Whether the kind may be retried (within the retry budget).
bool retryable(FailureKind kind);

// One phase of the published status. `text` is the comparison code (code), the phone's name
// (paired, committed) or the reason (failed); `detail` only with failed.
enum class StatusKind : std::uint8_t { Scanning, Code, Waiting, Paired, Committed, Failed, Incomplete };

struct StatusPhase {
  StatusKind kind = StatusKind::Scanning;
  std::string text;
  std::optional<std::string> detail;

  static StatusPhase scanning() { return {StatusKind::Scanning, {}, {}}; }
  static StatusPhase code(std::string code) { return {StatusKind::Code, std::move(code), {}}; }
  static StatusPhase waiting() { return {StatusKind::Waiting, {}, {}}; }
  static StatusPhase paired(std::string name) { return {StatusKind::Paired, std::move(name), {}}; }
  static StatusPhase committed(std::string name) { return {StatusKind::Committed, std::move(name), {}}; }
  static StatusPhase failed(std::string reason, std::optional<std::string> detail) {
    return {StatusKind::Failed, std::move(reason), std::move(detail)};
  }
  static StatusPhase incomplete() { return {StatusKind::Incomplete, {}, {}}; }
  friend bool operator==(const StatusPhase&, const StatusPhase&) = default;
};

// The status the user interface sees as "companion:pairing".
struct PairingStatus {
  std::uint64_t revision = 0;       // +1 on every change of phase
  std::uint64_t changed_at_ms = 0;  // Unix milliseconds of the last change (0 before 1970)
  std::optional<StatusPhase> phase;  // none before the first change and after a forget
  friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

struct PairingCandidate {
  std::string device_id;
  std::string name;
};

inline constexpr std::size_t kTranscriptBytes = companion_crypto::kPairingTranscriptBytes;
using Transcript = companion_crypto::SecretBytes<kTranscriptBytes>;

// The ceremony. Invariants: ephemeral and desktop_pub are set in Exchanging; transcript, k_pair
// and pairing_id in Displaying; transcript and k_pair in DesktopConfirmed; candidate in Committing.
struct PairingCeremony {
  PairingPhase phase = PairingPhase::Idle;
  std::string code;  // the comparison code in Displaying and DesktopConfirmed
  std::optional<PairingCandidate> candidate;
  std::optional<Transcript> transcript;
  std::optional<std::string> pairing_id;
  companion_crypto::RandomSource random;  // the ephemeral secrets' bytes; RAND_bytes when empty
  std::optional<Key32> ephemeral;
  std::optional<PublicKey> desktop_pub;
  std::optional<Key32> k_pair;
  // The phone keys of this ceremony's earlier attempts: a phone that offers one again is refused.
  std::vector<PublicKey> earlier_phone_keys;
  bool expired_during_commit = false;
  std::uint8_t failure_count = 0;
};

// The pairing parts of BleBridgeState, each behind its own lock; the ceremony lock comes before
// the status lock where both are held.
struct PairingState {
  PairingState();
  ~PairingState();
  PairingState(const PairingState&) = delete;
  PairingState& operator=(const PairingState&) = delete;

  std::mutex ceremony_mutex;
  PairingCeremony ceremony;
  std::mutex status_mutex;
  PairingStatus status;
  // The pairing window's timer while a window is open, and the number of the latest window: a
  // timer of an older one delivers nothing.
  std::mutex window_mutex;
  clock::TimerHandle window;
  std::uint64_t window_number = 0;
  // Where the pairing record is stored; none: the OS credential entry.
  std::mutex store_mutex;
  std::shared_ptr<PairingRecordStore> record_store;
};

namespace pairing_event {
struct Start {};
struct Candidate {
  std::string device_id;
  std::string name;
};
struct PhoneResponse {
  PublicKey phone_key{};
};
struct UserConfirm {};
struct PhoneCommit {
  Mac16 mac{};
};
struct Cancel {
  bool by_user = false;
};
struct PhoneAlreadyPaired {};
struct HelperBondRefused {};
struct HelperPairingFailed {};
struct HelperPairingRefused {};
struct WindowExpired {};
struct RecordStored {};
struct RecordStoreFailed {};
}  // namespace pairing_event

using PairingEvent =
    std::variant<pairing_event::Start, pairing_event::Candidate, pairing_event::PhoneResponse, pairing_event::UserConfirm,
                 pairing_event::PhoneCommit, pairing_event::Cancel, pairing_event::PhoneAlreadyPaired,
                 pairing_event::HelperBondRefused, pairing_event::HelperPairingFailed,
                 pairing_event::HelperPairingRefused, pairing_event::WindowExpired, pairing_event::RecordStored,
                 pairing_event::RecordStoreFailed>;

namespace pairing_action {
struct SendPairInit {
  PublicKey desktop_pub{};
};
struct SetStatus {
  StatusPhase phase;
};
struct SendPairConfirm {
  Mac16 mac{};
};
struct SendPairCancel {
  bool timeout = false;
};
// Store the record, then acknowledge and finish. Move-only: it carries the pairing key.
struct Persist {
  std::string pairing_id;
  std::string device_id;
  std::string name;
  Key32 k_pair;
  Mac16 commit_ack{};
};
struct StopHelperPairing {};
struct RestartHelperPairing {};
struct Finish {};
}  // namespace pairing_action

using PairingAction = std::variant<pairing_action::SendPairInit, pairing_action::SetStatus, pairing_action::SendPairConfirm,
                                   pairing_action::SendPairCancel, pairing_action::Persist,
                                   pairing_action::StopHelperPairing, pairing_action::RestartHelperPairing,
                                   pairing_action::Finish>;

}  // namespace palisor::companion
