/*
 * Tracks the one admitted generation and the cancels that may come before, during or after it.
 * Under registry_mutex the registry holds the current id and status, the cancels waiting for a
 * generation that has not begun, and the ids that were refused. begin_generation and
 * record_refused_generation settle waiting cancels, while decide_cancel flips a running status or
 * adds to the queue. Take the permit before begin_generation, which overwrites the current
 * registration without looking at whether it still runs. The stream claim is separate and has its
 * own mutex.
 */
#include "sidecar/generation_admission.hpp"

#include <algorithm>

namespace palisor::sidecar {
namespace {

// The current request is this one: equal ids, or both without an id.
bool is_current(const GenerationRegistry& registry, const std::optional<std::string>& id) {
  // Without the flag, a registry that has registered nothing would match a generation without an
  // id, both ids being empty.
  return registry.registered && registry.current == id;
}

// Takes the oldest pending cancel for the id out of the queue, if there is one.
std::shared_ptr<OutcomeCell> take_pending(GenerationRegistry& registry, std::string_view id) {
  // The caller holds registry_mutex and must set the returned cell, since the entry that led to it
  // is gone.
  auto& queue = registry.pending_cancels;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const PendingCancel& p) { return p.request_id == id; });
  if (it == queue.end()) return nullptr;
  std::shared_ptr<OutcomeCell> outcome = std::move(it->outcome);
  queue.erase(it);
  return outcome;
}

}  // namespace

bool valid_request_id(std::string_view id) { return !id.empty() && id.size() <= kMaxRequestIdBytes; }

std::optional<GenerationPermit> try_generation_permit(SidecarProcessState& state) {
  return state.generation_lock->try_acquire();
}


// The moved-from guard gets a null state, so its destructor does not end the generation that the
// new guard now holds.
GenerationGuard::GenerationGuard(GenerationGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(std::move(other.id_)) {}

GenerationGuard::~GenerationGuard() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->registry_mutex);
  GenerationRegistry& registry = state_->generations;
  // Only Running becomes Ended; a cancelled or completed status stays. The id check keeps a late
  // guard from ending a registration under another id.
  if (is_current(registry, id_) && registry.status == GenerationStatus::Running) {
    registry.status = GenerationStatus::Ended;
  }
}

std::expected<GenerationGuard, std::string> begin_generation(SidecarProcessState& state,
                                                             std::optional<std::string> id) {
  if (id && !valid_request_id(*id)) return std::unexpected(std::string(kInvalidRequestId));
  {
    std::lock_guard lock(state.registry_mutex);
    GenerationRegistry& registry = state.generations;
    std::shared_ptr<OutcomeCell> pending;
    if (id) {
      // An id in use again must leave the refused list, or decide_cancel could later take a cancel
      // for it as already settled.
      std::erase(registry.finished_ids, *id);
      pending = take_pending(registry, *id);
    }
    registry.registered = true;
    registry.current = id;
    // A cancel that came early makes the generation start out as cancelled, and the check below
    // then turns it away.
    registry.status = pending ? GenerationStatus::CancelRequested : GenerationStatus::Running;
    if (pending) pending->set(CancelOutcome::Registered);
  }
  // The registry lock is released by now: generation_cancel_requested takes it again, and so does
  // the guard's destructor on the failing return.
  GenerationGuard guard(state, std::move(id));
  if (generation_cancel_requested(state, guard.request_id())) return std::unexpected(std::string(kGenerationCancelled));
  return guard;
}

bool generation_cancel_requested(SidecarProcessState& state, const std::optional<std::string>& id) {
  std::lock_guard lock(state.registry_mutex);
  return is_current(state.generations, id) && state.generations.status == GenerationStatus::CancelRequested;
}

bool mark_generation_completed(SidecarProcessState& state, std::string_view id) {
  std::lock_guard lock(state.registry_mutex);
  GenerationRegistry& registry = state.generations;
  // A generation registered without an id matches no text, so it is not marked here.
  if (!registry.registered || registry.current != id || registry.status != GenerationStatus::Running) return false;
  registry.status = GenerationStatus::Completed;
  return true;
}

void record_refused_generation(SidecarProcessState& state, std::string_view id) {
  if (!valid_request_id(id)) return;
  std::lock_guard lock(state.registry_mutex);
  GenerationRegistry& registry = state.generations;
  // Whoever waits on this cancel learns that its generation will not run, instead of waiting on.
  if (auto pending = take_pending(registry, id)) pending->set(CancelOutcome::Refused);
  auto& finished = registry.finished_ids;
  if (std::find(finished.begin(), finished.end(), id) != finished.end()) return;
  // Drops the oldest id to keep the list bounded; a later cancel for that id may then be queued as
  // if it were unknown.
  if (finished.size() >= kMaxFinishedIds) finished.pop_front();
  finished.emplace_back(id);
}

std::optional<std::string> progress_request_id(SidecarProcessState& state) {
  std::lock_guard lock(state.registry_mutex);
  const GenerationRegistry& registry = state.generations;
  if (!registry.registered || registry.status != GenerationStatus::Running) return std::nullopt;
  // Empty as well for a running generation that has no id.
  return registry.current;
}

StreamClaim::StreamClaim(StreamClaim&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(std::move(other.id_)) {}

StreamClaim::~StreamClaim() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->stream_mutex);
  // Compared first, so that only a claim under this id is cleared.
  if (state_->stream_request_id == id_) state_->stream_request_id.reset();
}

std::expected<StreamClaim, std::string> claim_stream_request(SidecarProcessState& state, std::string_view id) {
  std::lock_guard lock(state.stream_mutex);
  // Refuses even the same id while it is claimed.
  if (state.stream_request_id) return std::unexpected(std::string("Another stream request is already active"));
  state.stream_request_id = std::string(id);
  return StreamClaim(state, std::string(id));
}

CancelDecision decide_cancel(SidecarProcessState& state, const std::string& id) {
  std::lock_guard lock(state.registry_mutex);
  GenerationRegistry& registry = state.generations;
  const bool matches = registry.registered && registry.current == id;
  // With "a" running, a cancel of "a" gives CancelRunning, a second one Nothing, and a cancel of
  // "b" Nothing. Once "a" is cancelled or over, a cancel of "b" passes this block and can wait in
  // the queue.
  if (registry.registered) {
    if (matches && registry.status == GenerationStatus::Running) {
      registry.status = GenerationStatus::CancelRequested;
      return {CancelDecision::Kind::CancelRunning, nullptr};
    }
    // The same generation already cancelled or over, or another generation still running.
    if (matches || registry.status == GenerationStatus::Running) return {};
  }
  const auto& finished = registry.finished_ids;
  if (std::find(finished.begin(), finished.end(), id) != finished.end()) return {};
  auto& queue = registry.pending_cancels;
  for (const PendingCancel& pending : queue) {
    // Repeated cancels for one id share a cell, so a single answer reaches them all and the queue
    // holds one entry.
    if (pending.request_id == id) return {CancelDecision::Kind::Wait, pending.outcome};
  }
  if (queue.size() >= kMaxPendingCancels) {
    // Answered before it is removed, because once out of the queue no generation could find it to
    // answer it.
    queue.front().outcome->set(CancelOutcome::Evicted);
    queue.pop_front();
  }
  auto outcome = std::make_shared<OutcomeCell>();
  queue.push_back(PendingCancel{id, outcome});
  return {CancelDecision::Kind::Wait, outcome};
}

void reset_generation_queues(SidecarProcessState& state) {
  std::lock_guard lock(state.registry_mutex);
  // The cells are set before the clear for the same reason. The current registration is left
  // alone, so a running generation goes on.
  for (PendingCancel& pending : state.generations.pending_cancels) pending.outcome->set(CancelOutcome::Refused);
  state.generations.pending_cancels.clear();
  state.generations.finished_ids.clear();
}

void reset_generation_queues_on_load(const StateRegistry& registry, std::string_view window,
                                     shell::PageLoadPhase phase) {
  if (phase != shell::PageLoadPhase::Started || window != "main") return;
  if (auto state = registry.get<SidecarProcessState>()) reset_generation_queues(*state);
}

}  // namespace palisor::sidecar
