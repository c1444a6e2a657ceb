// The inference program's supervision: the start with its handshake and ping, the reader of the
// child's standard output (replies routed to the waiting request, "llm-token" and "llm-progress"
// for the page, the generation speed), and what follows an unexpected end of the output: the
// crash report, the circuit breaker and the automatic restart. A start holds no thread while it
// waits for the start before it, and a start asked while one for its runtime is pending takes
// that one's answer; the start itself runs on the runtime's blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "models/sidecar_runtime.hpp"
#include "platform/process/long_lived_child.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace palisor::sidecar {

inline constexpr std::string_view kGenericStartFailure = "The AI engine couldn't start. Try starting it again.";
inline constexpr std::string_view kCooldownRefusal =
    "Local AI is recovering from repeated crashes. Please wait or restart manually.";
inline constexpr std::string_view kStoppedDuringStart = "The AI engine was turned off while it was starting.";

struct SpawnedSidecar {
  std::unique_ptr<process::LongLivedChild> child;  // standard error still inside with a pipe
  int stdin = -1;
  int stdout = -1;
};

// Starts a child program (no arguments, `env` added, standard error piped or inherited):
// "Failed to spawn {name}: {system text}".
std::expected<SpawnedSidecar, std::string> spawn_sidecar_process(
    const std::filesystem::path& program, std::string_view name, bool pipe_stderr, bool kill_on_drop,
    std::optional<std::pair<std::string, std::string>> env);

using StartDone = std::function<void(std::expected<void, std::string>)>;

// Starts the inference program for `runtime` unless it already runs with it: one start at a time,
// in the order they were asked for; the answer is the text shown to the user. When the program
// runs with `runtime` and no start is in progress or waiting, `done` is called at once on this
// thread. When the start asked last is for `runtime`, has not answered and no stop came since it
// was asked, this call joins it: `done` gets that start's answer, on a blocking job of its own
// (labelled `label`), and nothing starts again for it. Else no thread waits for a start in
// progress: this start takes its place behind it now and runs on the runtime's blocking pool in its
// turn, and `done` is called there once the start has let the next one in (`label` names the job
// for a bounded shutdown). A start whose turn comes once the runtime refuses work does not run and
// drops `done` unanswered, and the answers of those who joined it.
void start_inference_sidecar(const AppHandle& app, models::SidecarRuntime runtime, StartDone done,
                             std::string label = {});

// Refuses during a crash cool-down (kCooldownRefusal, `done` called at once on this thread), else
// start_inference_sidecar.
void ensure_sidecar_running(const AppHandle& app, models::SidecarRuntime runtime, StartDone done,
                            std::string label = {});

// The outcome of one crash on the circuit breaker at `now`: the cool-down's seconds when it trips.
std::optional<std::uint64_t> count_crash(CrashRecord& record, clock::SteadyTime now);

}  // namespace palisor::sidecar
