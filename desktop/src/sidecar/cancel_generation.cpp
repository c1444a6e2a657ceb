#include "sidecar/cancel_generation.hpp"

#include "sidecar/generation_admission.hpp"
#include "sidecar/sidecar_state.hpp"

#include <fmt/format.h>

#include <atomic>

namespace palisor::sidecar {

bool cancel_kill_fallback(SidecarProcessState& state, const AppHandle& app, std::uint64_t spawn_generation) {
  SidecarRunState previous;
  TakenChild taken;
  {
    // The check, the state change and the take are one step: a child a start put in place
    // meanwhile is never killed.
    std::lock_guard lock(state.process_mutex);
    const bool held = state.process.child || state.process.stdin || state.process.reply_sender ||
                      state.process.reply_receiver;
    if (state.process.generation != spawn_generation || !held) return false;
    previous = std::exchange(state.process.run_state, SidecarRunState::Stopped);
    taken = take_sidecar_child(state.process);
  }
  dispose_sidecar_child(std::move(taken), &app.runtime());
  state.pid.store(0);
  remove_sidecar_pid(state);
  diagnostic_line(state, fmt::format("[sidecar] state: {} -> Stopped (Cancelled (kill fallback))",
                                     run_state_text(previous)));
  if (auto emitted = emit_sidecar_state_change(
          app, {SidecarRunState::Stopped, previous, "Cancelled (kill fallback)", true, tokens_per_sec(state)});
      !emitted) {
    diagnostic_line(state, fmt::format("[sidecar] emit sidecar-state-change failed: {}", emitted.error()));
  }
  OrderedJson degraded = OrderedJson::object();
  degraded["reason"] = "cooperative_cancel_failed";
  (void)app.emit("sidecar-cancel-degraded", degraded);
  return true;
}

namespace {

// Answers on a worker; a runtime that is stopping drops the answer.
void answer_on_worker(const AppHandle& app, CancelAnswer answer, std::expected<void, std::string> outcome) {
  (void)app.runtime().spawn([answer = std::move(answer), outcome = std::move(outcome)] { answer(outcome); });
}

// Answers once the generation permit is free. The watcher holds no reference to the state that
// holds it.
void answer_when_free(SidecarProcessState& state, const AppHandle& app, CancelAnswer answer) {
  state.generation_lock->when_released([app, answer = std::move(answer)] { answer_on_worker(app, answer, {}); });
}

void kill_then_answer(SidecarProcessState& state, const AppHandle& app, std::uint64_t spawn_generation,
                      CancelAnswer answer) {
  (void)cancel_kill_fallback(state, app, spawn_generation);
  answer_when_free(state, app, std::move(answer));
}

}  // namespace

void cancel_generation(const std::shared_ptr<SidecarProcessState>& state, const AppHandle& app,
                       const std::optional<std::string>& request_id, CancelAnswer answer,
                       InputWaitNote waits_on_input) {
  if (!request_id || !valid_request_id(*request_id)) return answer({});
  const CancelDecision decision = decide_cancel(*state, *request_id);
  if (decision.kind == CancelDecision::Kind::Nothing) return answer({});
  std::weak_ptr<SidecarProcessState> weak = state;
  if (decision.kind == CancelDecision::Kind::Wait) {
    // Until the entry settles only a later call (its generation, a refusal, a newer cancel) or a
    // page load can end this one. Said before the watch, so a settle that comes first is the
    // last word.
    if (waits_on_input) waits_on_input(true);
    // Told under the registry lock of whoever settles the entry: the rest runs on a worker.
    decision.outcome->when_settled([weak, app, answer = std::move(answer),
                                    waits_on_input = std::move(waits_on_input)](CancelOutcome outcome) {
      if (waits_on_input) waits_on_input(false);
      (void)app.runtime().spawn([weak, app, answer, outcome] {
        if (outcome == CancelOutcome::Evicted) return answer(std::unexpected(std::string(kCancelEvicted)));
        if (outcome != CancelOutcome::Registered) return answer({});
        if (auto held = weak.lock()) answer_when_free(*held, app, answer);
      });
    });
    return;
  }

  diagnostic_line(*state, "[sidecar] generation cancelled by user");
  std::uint64_t spawn_generation = 0;
  {
    std::lock_guard lock(state->process_mutex);
    spawn_generation = state->process.generation;
  }
  if (auto sent = serialize_sidecar_request(*state, CancelRequest{}); !sent) {
    diagnostic_line(*state, "[sidecar] failed to send cancel, falling back to kill");
    return kill_then_answer(*state, app, spawn_generation, std::move(answer));
  }
  // The generation's end and the cancel wait race; the first of them decides.
  auto decided = std::make_shared<std::atomic<bool>>(false);
  const clock::TimerHandle timer = app.runtime().call_after(
      state->settings.cancel_wait, [weak, app, spawn_generation, answer, decided] {
        if (decided->exchange(true)) return;
        auto held = weak.lock();
        if (!held) return;
        diagnostic_line(*held, "[sidecar] cooperative cancel timed out (3s), falling back to kill");
        kill_then_answer(*held, app, spawn_generation, answer);
      });
  state->generation_lock->when_released([weak, app, answer = std::move(answer), decided, timer] {
    if (decided->exchange(true)) return;
    timer.cancel();
    (void)app.runtime().spawn([weak, answer] {
      if (auto held = weak.lock()) diagnostic_line(*held, "[sidecar] cooperative cancel succeeded");
      answer({});
    });
  });
}

}  // namespace palisor::sidecar
