/*
 * A detached thread and the lane object share one queue state, which lives until both have let go
 * of it.
 */
#include "runtime/blocking_lane.hpp"

#include <thread>

namespace palisor::ble_helper::rt {

BlockingLane::BlockingLane() : state_(std::make_shared<State>()) {
  std::thread(&BlockingLane::run, state_).detach();
}

// Never joins, so destruction does not wait for a blocked job.
BlockingLane::~BlockingLane() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void BlockingLane::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_all();
}

void BlockingLane::run(std::shared_ptr<State> state) {
  for (;;) {
    // Declared per iteration, so the job's captures are destroyed before the next wait.
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      if (state->stopping) return;  // jobs not yet started are dropped
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    // Runs unlocked, so post and the destructor never wait behind a blocking job.
    job();
  }
}

}  // namespace palisor::ble_helper::rt
