// The pairing ceremony: the desktop's side of the numeric-comparison pairing with the phone. A
// pure state machine: each step applies one event to the ceremony and answers the actions the
// pairing driver carries out in order; it never sends, emits or waits itself. Any thread; one
// step at a time under the ceremony lock.
#pragma once

#include "companion/pairing/pairing_state.hpp"
#include "platform/clock/clock.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

// A start this soon after a committed status is ignored.
inline constexpr std::uint64_t kCommittedQuietMs = 15000;
// Failures retried after one start; the next one ends the ceremony.
inline constexpr std::uint8_t kRetriedFailures = 2;

// Wall-clock Unix milliseconds of the clock; 0 before 1970.
std::uint64_t unix_now_ms(const clock::Clock& clock);

// One step on the ceremony alone: `status` is the published status as it is now and `now_ms` the
// wall clock. An empty answer means the event is not accepted in the ceremony's phase.
std::vector<PairingAction> step_pairing_ceremony(PairingCeremony& ceremony, const PairingStatus& status,
                                                 std::uint64_t now_ms, PairingEvent event);

// Records a status change: revision + 1, the change time, the phase.
void record_pairing_status(PairingStatus& status, std::optional<StatusPhase> phase, std::uint64_t now_ms);

// Locks the ceremony, runs the step, records every SetStatus of the answer in the bridge's
// pairing status (in order, still under the ceremony lock), unlocks and answers the actions.
std::vector<PairingAction> advance_pairing_ceremony(BleBridgeState& bridge, const clock::Clock& clock,
                                                    PairingEvent event);

// A copy of the pairing status taken under its lock.
PairingStatus snapshot_pairing_status(BleBridgeState& bridge);

// The ceremony's phase, read under its lock.
PairingPhase pairing_phase(BleBridgeState& bridge);

}  // namespace palisor::companion
