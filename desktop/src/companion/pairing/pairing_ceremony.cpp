/*
 * Holds the desktop's pairing state machine and the locked wrapper that runs it. Each event goes
 * through step_pairing_ceremony to a handler that checks the phase, changes the ceremony and
 * answers a list of actions; an event that does not fit the phase mostly answers an empty list. A
 * successful run goes Scanning, Exchanging, Displaying, DesktopConfirmed, Committing, Committed,
 * while failures meet in fail(), which goes back to Scanning or ends in Failed.
 * advance_pairing_ceremony holds the ceremony lock over the step and the recording of its status
 * changes, so the published status follows the order of the steps.
 */
#include "companion/pairing/pairing_ceremony.hpp"

#include "companion/ble_bridge_state.hpp"
#include "core/overloaded.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace palisor::companion {
namespace {

namespace ev = pairing_event;
namespace act = pairing_action;
namespace labels = companion_crypto::labels;

using Actions = std::vector<PairingAction>;

// Drops every secret and per-attempt value a failure or a start leaves behind.
void drop_attempt(PairingCeremony& ceremony) {
  // The candidate, earlier_phone_keys and failure_count are left alone here: fail() still has to
  // look at the candidate, and the other two must outlive a retry.
  ceremony.ephemeral.reset();
  ceremony.k_pair.reset();
  ceremony.transcript.reset();
  ceremony.pairing_id.reset();
  ceremony.desktop_pub.reset();
  ceremony.code.clear();
}

// Shared exit for failures in any phase. It clears the attempt, counts the failure, tells the
// phone and the helper as the kind requires, then either rescans or ends the ceremony.
Actions fail(PairingCeremony& ceremony, FailureKind kind) {
  drop_attempt(ceremony);
  // Read before the reset below, because the cancel message for a user cancel or a timeout is sent
  // only when a phone had been picked.
  const bool had_candidate = ceremony.candidate.has_value();
  ceremony.candidate.reset();
  // The count stops at its maximum, since a wrap to 0 would pass the retry test again.
  if (ceremony.failure_count < std::numeric_limits<std::uint8_t>::max()) ++ceremony.failure_count;

  Actions actions;
  switch (kind) {
    case FailureKind::UserCancelled:
      if (had_candidate) actions.emplace_back(act::SendPairCancel{false});
      break;
    case FailureKind::Timeout:
      if (had_candidate) actions.emplace_back(act::SendPairCancel{true});
      break;
    case FailureKind::ProtocolViolation:
    case FailureKind::CommitMacMismatch:
    case FailureKind::PersistFailed:
      actions.emplace_back(act::SendPairCancel{false});
      break;
    // The other kinds send the phone no cancel; the helper is still stopped.
    default:
      break;
  }
  actions.emplace_back(act::StopHelperPairing{});

  std::optional<std::string> detail;
  if (auto text = failure_detail(kind)) detail = std::string(*text);
  // The count already includes this failure: with kRetriedFailures at 2, failures 1 and 2 go back
  // to Scanning and failure 3 ends in Failed. An expiry noted during the commit rules out a retry
  // even at count 1, because the pairing window is already over.
  if (retryable(kind) && ceremony.failure_count <= kRetriedFailures && !ceremony.expired_during_commit) {
    ceremony.phase = PairingPhase::Scanning;
    actions.emplace_back(act::RestartHelperPairing{});
    // A retried failure is published as "cancelled" whatever its kind; only the detail tells the
    // kinds apart. The terminal reason is kept for the branch that gives up.
    actions.emplace_back(act::SetStatus{StatusPhase::failed("cancelled", std::move(detail))});
  } else {
    ceremony.phase = PairingPhase::Failed;
    actions.emplace_back(act::Finish{});
    actions.emplace_back(act::SetStatus{StatusPhase::failed(std::string(terminal_reason(kind)), std::move(detail))});
  }
  return actions;
}

// Begins a fresh ceremony, or answers nothing when one is running or has just committed. On an
// empty answer start_pairing sends out the existing status again and opens no new window.
Actions start(PairingCeremony& ceremony, const PairingStatus& status, std::uint64_t now_ms) {
  if (status.phase && status.phase->kind == StatusKind::Committed) {
    // The sum is capped rather than wrapped. For a change at 1000000 the quiet time ends at
    // 1015000: a start at 1014999 is ignored, one at 1015000 is accepted.
    const std::uint64_t quiet_until = status.changed_at_ms > std::numeric_limits<std::uint64_t>::max() - kCommittedQuietMs
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : status.changed_at_ms + kCommittedQuietMs;
    if (now_ms < quiet_until) return {};
  }
  if (ceremony_running(ceremony.phase)) return {};
  ceremony.expired_during_commit = false;
  ceremony.candidate.reset();
  drop_attempt(ceremony);
  // Only a start forgets the phone keys seen so far, so a key from a failed attempt is still
  // recognised in its retries.
  ceremony.earlier_phone_keys.clear();
  ceremony.failure_count = 0;
  ceremony.phase = PairingPhase::Scanning;
  Actions actions;
  actions.emplace_back(act::SetStatus{StatusPhase::scanning()});
  return actions;
}

// Takes a phone only while Scanning. A second candidate in the middle of an exchange fails the
// attempt, and one in any other phase just stops the helper's pairing.
Actions candidate(PairingCeremony& ceremony, ev::Candidate& offered) {
  switch (ceremony.phase) {
    case PairingPhase::Exchanging:
    case PairingPhase::Displaying:
    case PairingPhase::DesktopConfirmed:
      return fail(ceremony, FailureKind::CandidateReemitted);
    case PairingPhase::Scanning: {
      auto pair = companion_crypto::x25519_generate(ceremony.random);
      // Without randomness no key can be offered: the window cannot go on.
      if (!pair) return fail(ceremony, FailureKind::WindowClosed);
      // The private key waits here for phone_response(), and the public key is kept beside it for
      // the reflection check and the transcript.
      ceremony.ephemeral.emplace(std::move(pair->private_key));
      ceremony.desktop_pub = pair->public_key;
      ceremony.candidate = PairingCandidate{std::move(offered.device_id), std::move(offered.name)};
      ceremony.phase = PairingPhase::Exchanging;
      Actions actions;
      actions.emplace_back(act::SendPairInit{pair->public_key});
      return actions;
    }
    default: {
      Actions actions;
      actions.emplace_back(act::StopHelperPairing{});
      return actions;
    }
  }
}

Actions phone_response(PairingCeremony& ceremony, const ev::PhoneResponse& response) {
  if (ceremony.phase != PairingPhase::Exchanging) return {};
  // Moved out so that the private key serves one response only; a retry generates a new pair in
  // candidate().
  Key32 ephemeral = std::move(*ceremony.ephemeral);
  ceremony.ephemeral.reset();
  const PublicKey& phone_key = response.phone_key;
  const PublicKey desktop_pub = *ceremony.desktop_pub;
  // Our own key reflected, or a key this ceremony has already seen, is no fresh exchange.
  const bool reused = phone_key == desktop_pub || std::ranges::find(ceremony.earlier_phone_keys, phone_key) !=
                                                      ceremony.earlier_phone_keys.end();
  // Recorded before any check can fail, so a key whose derivation fails is also refused if it
  // comes back in a retry.
  ceremony.earlier_phone_keys.push_back(phone_key);
  if (reused) return fail(ceremony, FailureKind::ZeroSharedSecret);
  auto shared = companion_crypto::x25519_derive(ephemeral, phone_key);
  ephemeral.wipe();
  if (!shared) return fail(ceremony, FailureKind::ZeroSharedSecret);

  companion_crypto::Bytes transcript_bytes = companion_crypto::pairing_transcript(desktop_pub, phone_key);
  // The span has a fixed length, so pairing_transcript must return at least kTranscriptBytes
  // bytes.
  Transcript transcript(std::span<const std::uint8_t, kTranscriptBytes>(transcript_bytes.data(), kTranscriptBytes));
  companion_crypto::cleanse_bytes(transcript_bytes.data(), transcript_bytes.size());
  companion_crypto::PairingDerivation derived = companion_crypto::companion_sas_derivation(shared->view(), transcript.view());
  shared->wipe();

  ceremony.k_pair.emplace(std::move(derived.k_pair));
  ceremony.pairing_id = std::move(derived.pairing_id);
  ceremony.transcript.emplace(std::move(transcript));
  // Copied before the next statement moves the same string into the status.
  ceremony.code = derived.code;
  ceremony.phase = PairingPhase::Displaying;
  Actions actions;
  actions.emplace_back(act::SetStatus{StatusPhase::code(std::move(derived.code))});
  return actions;
}

// Needs k_pair and transcript to be set, which holds from phone_response() until phone_commit() or
// a failure clears them. The label keeps the confirm, commit and acknowledgement MACs distinct
// over the same transcript.
Mac16 transcript_mac(const PairingCeremony& ceremony, std::string_view label) {
  return companion_crypto::session_mac_with_label(ceremony.k_pair->view(), label, ceremony.transcript->view());
}

Actions user_confirm(PairingCeremony& ceremony) {
  if (ceremony.phase != PairingPhase::Displaying) return {};
  const Mac16 mac = transcript_mac(ceremony, labels::kPairConfirm);
  ceremony.phase = PairingPhase::DesktopConfirmed;
  Actions actions;
  actions.emplace_back(act::SendPairConfirm{mac});
  actions.emplace_back(act::SetStatus{StatusPhase::waiting()});
  return actions;
}

Actions phone_commit(PairingCeremony& ceremony, const ev::PhoneCommit& commit) {
  // A commit before the user has confirmed the code breaks the order of the protocol and fails the
  // attempt; in other phases a stray commit is ignored.
  if (ceremony.phase == PairingPhase::Displaying) return fail(ceremony, FailureKind::ProtocolViolation);
  if (ceremony.phase != PairingPhase::DesktopConfirmed) return {};
  Mac16 expected = transcript_mac(ceremony, labels::kPairCommit);
  // Every byte pair is compared: no early exit.
  const bool matches = CRYPTO_memcmp(expected.data(), commit.mac.data(), expected.size()) == 0;
  companion_crypto::cleanse_bytes(expected.data(), expected.size());
  if (!matches) return fail(ceremony, FailureKind::CommitMacMismatch);

  act::Persist persist;
  // Computed before k_pair is moved out below, as the MAC needs both the key and the transcript.
  persist.commit_ack = transcript_mac(ceremony, labels::kPairCommitAck);
  persist.pairing_id = std::move(*ceremony.pairing_id);
  // Copied, not moved: record_stored() still takes the name from the candidate, and a failed store
  // goes through fail().
  persist.device_id = ceremony.candidate->device_id;
  persist.name = ceremony.candidate->name;
  persist.k_pair = std::move(*ceremony.k_pair);
  ceremony.ephemeral.reset();
  ceremony.k_pair.reset();
  ceremony.transcript.reset();
  ceremony.pairing_id.reset();
  ceremony.code.clear();
  ceremony.phase = PairingPhase::Committing;
  Actions actions;
  actions.emplace_back(std::move(persist));
  return actions;
}

// Success counts even if the window expired during the commit; expired_during_commit matters only
// when the store fails.
Actions record_stored(PairingCeremony& ceremony) {
  if (ceremony.phase != PairingPhase::Committing) return {};
  std::string name = std::move(ceremony.candidate->name);
  ceremony.candidate.reset();
  ceremony.phase = PairingPhase::Committed;
  Actions actions;
  actions.emplace_back(act::SetStatus{StatusPhase::committed(std::move(name))});
  return actions;
}

// Relies on the declaration order of PairingPhase: a phase inserted between Scanning and
// DesktopConfirmed becomes cancellable and can time out.
bool in_exchange(PairingPhase phase) { return phase >= PairingPhase::Scanning && phase <= PairingPhase::DesktopConfirmed; }

}  // namespace

PairingState::PairingState() = default;
PairingState::~PairingState() = default;

std::string_view pairing_phase_name(PairingPhase phase) {
  switch (phase) {
    case PairingPhase::Idle: return "Idle";
    case PairingPhase::Scanning: return "Scanning";
    case PairingPhase::Exchanging: return "Exchanging";
    case PairingPhase::Displaying: return "Displaying";
    case PairingPhase::DesktopConfirmed: return "DesktopConfirmed";
    case PairingPhase::Committing: return "Committing";
    case PairingPhase::Committed: return "Committed";
    case PairingPhase::Failed: return "Failed";
  }
  return "Idle";
}

std::string_view terminal_reason(FailureKind kind) {
  switch (kind) {
    case FailureKind::AlreadyPaired: return "already_paired";
    case FailureKind::BondRefused: return "bond_refused";
    case FailureKind::ConnectionRefused: return "connection_refused";
    case FailureKind::Timeout: return "timeout";
    // Covers the retryable kinds too, once their retries are used up; failure_detail() then says
    // which one it was, except for a phone's cancel, which has no detail.
    default: return "window_closed";
  }
}

std::optional<std::string_view> failure_detail(FailureKind kind) {
  switch (kind) {
    case FailureKind::ZeroSharedSecret: return "zero_shared_secret";
    case FailureKind::CandidateReemitted: return "candidate_reemitted";
    case FailureKind::ProtocolViolation: return "protocol_violation";
    case FailureKind::CommitMacMismatch: return "bad_mac";
    case FailureKind::PersistFailed: return "persist_failed";
    default: return std::nullopt;
  }
}

bool retryable(FailureKind kind) {
  switch (kind) {
    case FailureKind::PhoneCancelled:
    case FailureKind::ZeroSharedSecret:
    case FailureKind::CandidateReemitted:
    case FailureKind::ProtocolViolation:
    case FailureKind::CommitMacMismatch:
    case FailureKind::PersistFailed:
      return true;
    default:
      return false;
  }
}

std::uint64_t unix_now_ms(const clock::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_utc().time_since_epoch()).count();
  // A negative count cast directly would become a huge time and defeat the quiet time after a
  // commit.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::vector<PairingAction> step_pairing_ceremony(PairingCeremony& ceremony, const PairingStatus& status,
                                                 std::uint64_t now_ms, PairingEvent event) {
  // The phase before the event, which the short handlers below test.
  const PairingPhase phase = ceremony.phase;
  return std::visit(
      Overloaded{
          [&](ev::Start&) { return start(ceremony, status, now_ms); },
          [&](ev::Candidate& offered) { return candidate(ceremony, offered); },
          [&](ev::PhoneResponse& response) { return phone_response(ceremony, response); },
          [&](ev::UserConfirm&) { return user_confirm(ceremony); },
          [&](ev::PhoneCommit& commit) { return phone_commit(ceremony, commit); },
          [&](ev::Cancel& cancel) {
            // Once Committing, a cancel is ignored, because the record has already been handed
            // over to be stored.
            if (!in_exchange(phase)) return Actions{};
            return fail(ceremony, cancel.by_user ? FailureKind::UserCancelled : FailureKind::PhoneCancelled);
          },
          [&](ev::PhoneAlreadyPaired&) {
            return phase == PairingPhase::Exchanging ? fail(ceremony, FailureKind::AlreadyPaired) : Actions{};
          },
          [&](ev::HelperBondRefused&) {
            return phase == PairingPhase::Scanning ? fail(ceremony, FailureKind::BondRefused) : Actions{};
          },
          [&](ev::HelperPairingFailed&) {
            return phase == PairingPhase::Scanning ? fail(ceremony, FailureKind::WindowClosed) : Actions{};
          },
          [&](ev::HelperPairingRefused&) {
            return phase == PairingPhase::Exchanging ? fail(ceremony, FailureKind::ConnectionRefused) : Actions{};
          },
          [&](ev::WindowExpired&) {
            if (in_exchange(phase)) return fail(ceremony, FailureKind::Timeout);
            // The store's outcome is still pending, so the expiry is only noted here and fail()
            // reads it if the store fails.
            if (phase == PairingPhase::Committing) ceremony.expired_during_commit = true;
            return Actions{};
          },
          [&](ev::RecordStored&) { return record_stored(ceremony); },
          [&](ev::RecordStoreFailed&) {
            return phase == PairingPhase::Committing ? fail(ceremony, FailureKind::PersistFailed) : Actions{};
          },
      },
      event);
}

void record_pairing_status(PairingStatus& status, std::optional<StatusPhase> phase, std::uint64_t now_ms) {
  // Counts each call, even when the phase stays the same. A null phase also ends the quiet time,
  // which start() applies only to a Committed status.
  status.revision += 1;
  status.changed_at_ms = now_ms;
  status.phase = std::move(phase);
}

std::vector<PairingAction> advance_pairing_ceremony(BleBridgeState& bridge, const clock::Clock& clock,
                                                    PairingEvent event) {
  std::lock_guard ceremony_lock(bridge.pairing.ceremony_mutex);
  const std::uint64_t now_ms = unix_now_ms(clock);
  PairingStatus status;
  // Only start() reads the status, so other events pass an empty one. The snapshot releases the
  // status lock before the loop below takes it again.
  if (std::holds_alternative<ev::Start>(event)) status = snapshot_pairing_status(bridge);
  std::vector<PairingAction> actions = step_pairing_ceremony(bridge.pairing.ceremony, status, now_ms, std::move(event));
  for (const PairingAction& action : actions) {
    if (const auto* set = std::get_if<act::SetStatus>(&action)) {
      std::lock_guard status_lock(bridge.pairing.status_mutex);
      // The phase is copied, because the caller still gets the SetStatus action to carry out.
      record_pairing_status(bridge.pairing.status, set->phase, now_ms);
    }
  }
  return actions;
}

PairingStatus snapshot_pairing_status(BleBridgeState& bridge) {
  std::lock_guard lock(bridge.pairing.status_mutex);
  return bridge.pairing.status;
}

// The phase can change as soon as the lock is released, so a decision that depends on it belongs
// inside a step.
PairingPhase pairing_phase(BleBridgeState& bridge) {
  std::lock_guard lock(bridge.pairing.ceremony_mutex);
  return bridge.pairing.ceremony.phase;
}

}  // namespace palisor::companion
