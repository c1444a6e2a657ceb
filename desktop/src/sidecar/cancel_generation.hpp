// cancel_generation: stops the generation with a request id. A running one is asked to stop
// with {"type":"cancel"}; when that cannot be sent or the generation has not ended within the
// cancel wait (3 s, on the app clock's timer), the child is killed (only the child that ran it).
// A generation that has not started gets a pending cancel and fails the moment it registers. The
// answer comes once the generation has given its permit back; no thread waits for that meanwhile.
#pragma once

#include "core/app_handle.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::sidecar {

inline constexpr std::string_view kCancelEvicted = "Generation cancellation barrier capacity exceeded";

// The answer of one cancel: nothing, or kCancelEvicted when its pending cancel was pushed out by
// newer ones.
using CancelAnswer = std::function<void(std::expected<void, std::string>)>;
// Told true while the cancel waits for a generation that has not started (only a later call or
// page load can end that wait), false once that wait is over.
using InputWaitNote = std::function<void(bool)>;

// Starts the cancel and returns; `answer` is called once, on a worker of the app's runtime (or at
// once, for an id that is absent, empty or above 128 bytes, which does nothing). Dropped without
// a call only when the runtime refuses work because it is stopping, or with a pending cancel
// that never settles.
void cancel_generation(const std::shared_ptr<SidecarProcessState>& state, const AppHandle& app,
                       const std::optional<std::string>& request_id, CancelAnswer answer,
                       InputWaitNote waits_on_input = nullptr);

// Kills the child of `spawn_generation` if it is still the installed one and holds anything:
// run state stopped, pid 0, pid file gone, "sidecar-state-change" ("Cancelled (kill fallback)")
// and "sidecar-cancel-degraded". False when nothing was killed.
bool cancel_kill_fallback(SidecarProcessState& state, const AppHandle& app, std::uint64_t spawn_generation);

}  // namespace palisor::sidecar
