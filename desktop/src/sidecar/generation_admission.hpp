// Admission of one generation: the generation permit (shared with token counts), the
// registration of the generation under its request id with its guard, the queues a cancel
// consults, the completion mark and the claim of the streamed request. Each piece a generation
// holds is a value that gives itself back when it goes, on every way out. Any thread; the
// registry and stream locks are held only for the short steps here.
#pragma once

#include "core/state_registry.hpp"
#include "platform/shell/shell_port.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::sidecar {

inline constexpr std::string_view kInvalidRequestId = "Invalid generation request ID";
inline constexpr std::string_view kGenerationCancelled = "Generation cancelled";

// 1 to 128 bytes.
bool valid_request_id(std::string_view id);

// The held generation permit; gives it back, and tells those watching for it, when destroyed.
using GenerationPermit = TurnQueue::Permit;

// The permit when it is free right now.
std::optional<GenerationPermit> try_generation_permit(SidecarProcessState& state);

// The registration of one generation; ends it (status 0 becomes 3) when destroyed.
class GenerationGuard {
 public:
  GenerationGuard(GenerationGuard&& other) noexcept;
  GenerationGuard& operator=(GenerationGuard&&) = delete;
  ~GenerationGuard();
  const std::optional<std::string>& request_id() const { return id_; }

 private:
  friend std::expected<GenerationGuard, std::string> begin_generation(SidecarProcessState&,
                                                                      std::optional<std::string>);
  GenerationGuard(SidecarProcessState& state, std::optional<std::string> id) : state_(&state), id_(std::move(id)) {}
  SidecarProcessState* state_;
  std::optional<std::string> id_;
};

// Registers the generation: "Invalid generation request ID" (nothing touched), or
// "Generation cancelled" when a cancel for the id was queued before.
std::expected<GenerationGuard, std::string> begin_generation(SidecarProcessState& state,
                                                             std::optional<std::string> id);
// Whether the current request is this one (equal ids, or both without one) with a cancel asked.
bool generation_cancel_requested(SidecarProcessState& state, const std::optional<std::string>& id);
// Status 0 -> 2 for the current request with this id; false (nothing changed) otherwise.
bool mark_generation_completed(SidecarProcessState& state, std::string_view id);
// A generation refused for want of the permit: answers a queued cancel for it, remembers the id.
void record_refused_generation(SidecarProcessState& state, std::string_view id);

// The id that "llm-progress" carries: the current request while it is an id with status 0.
std::optional<std::string> progress_request_id(SidecarProcessState& state);

// The streamed request's claim; clears it when destroyed if it still holds this id.
class StreamClaim {
 public:
  StreamClaim(StreamClaim&& other) noexcept;
  StreamClaim& operator=(StreamClaim&&) = delete;
  ~StreamClaim();

 private:
  friend std::expected<StreamClaim, std::string> claim_stream_request(SidecarProcessState&, std::string_view);
  StreamClaim(SidecarProcessState& state, std::string id) : state_(&state), id_(std::move(id)) {}
  SidecarProcessState* state_;
  std::string id_;
};

// "Another stream request is already active" while another request holds it.
std::expected<StreamClaim, std::string> claim_stream_request(SidecarProcessState& state, std::string_view id);

// What a cancel for an id does, decided under the registry lock.
struct CancelDecision {
  enum class Kind { Nothing, CancelRunning, Wait } kind = Kind::Nothing;
  std::shared_ptr<OutcomeCell> outcome;  // with Wait
};
// Marks the running generation cancelled (status 0 -> 1) when it is this id; queues (or joins) a
// pending cancel when this id is not the running generation and has not been refused, evicting
// the oldest entry of a full queue; else nothing.
CancelDecision decide_cancel(SidecarProcessState& state, const std::string& id);

// A new main page: every pending cancel is answered as refused, and both queues are emptied, so
// a cancel of the old page never fails a generation of the new one that reuses its id.
void reset_generation_queues(SidecarProcessState& state);
// The shell's page-load hook: reset_generation_queues when a load of "main" starts.
void reset_generation_queues_on_load(const StateRegistry& registry, std::string_view window,
                                     shell::PageLoadPhase phase);

}  // namespace palisor::sidecar
