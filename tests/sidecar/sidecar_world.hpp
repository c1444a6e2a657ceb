// A running program's worth of the inference supervisor for tests: a runtime on a manual or the
// system clock, a fake shell that records events, SidecarProcessState with the stand-in program
// "palisor-infer" of the test folder, the pid file in a temporary folder and the diagnostic lines
// captured. Scripts reach the stand-in through the inherited PALISOR_STAND_IN_SCRIPT.
#pragma once

#include "answer_of.hpp"
#include "core/app_handle.hpp"
#include "models/sidecar_runtime.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "temp_dir.hpp"

#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palisor::testing {

class SidecarWorld {
 public:
  enum class ClockKind { Manual, System };
  explicit SidecarWorld(ClockKind kind = ClockKind::System, RuntimeOptions options = {2, 16});
  ~SidecarWorld();  // the child cleared, the runtime shut down

  AppHandle& app() { return app_; }
  SidecarProcessState& state() { return *state_; }
  const std::shared_ptr<SidecarProcessState>& shared_state() { return state_; }
  clock::ManualClock& manual_clock() { return manual_; }
  FakeShell& shell() { return *shell_; }

  // The script of the next start's stand-in.
  static void script(const std::string& steps);

  std::vector<std::string> diagnostics() const;
  // Waits (bounded, for a hang to fail instead of blocking) until a diagnostic line contains `text`.
  bool wait_for_diagnostic(const std::string& text, int occurrences = 1);
  // The payloads of the events with this name, in order.
  std::vector<shell::OrderedJson> events(const std::string& name) const;
  // Waits (bounded) until at least `count` events of this name were emitted.
  bool wait_for_events(const std::string& name, std::size_t count);
  // The state's run state, read under its lock.
  sidecar::SidecarRunState run_state();
  using StartAnswer = Answered<void>;
  // start_inference_sidecar, waited for as answer_of does.
  std::expected<void, std::string> start(models::SidecarRuntime runtime = models::SidecarRuntime::LlamaCpp);
  // The same start, its answer in the future (a dropped answer breaks the promise).
  std::future<std::expected<void, std::string>> start_later(
      models::SidecarRuntime runtime = models::SidecarRuntime::LlamaCpp);
  // Whether a job given to the blocking pool now runs (waited for, bounded): no thread of the
  // pool is held by what waits meanwhile.
  bool blocking_job_runs();
  // Starts cancel_generation for `id`; its answer arrives in the future (a dropped answer breaks
  // the promise).
  std::future<std::expected<void, std::string>> cancel(std::optional<std::string> id);

 private:
  clock::ManualClock manual_;
  clock::Clock* clock_;
  TempDir folder_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<SidecarProcessState> state_;
  AppHandle app_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace palisor::testing
