// SidecarProcessState: the one managed state of the inference program: the installed child with
// its line queue and reply channel, the run state the user interface sees, the crash record of
// the circuit breaker, the figures of the last hello and the locks that serialise starts and
// generations. Registered at start-up with no child. Every member may be used from any thread
// under the lock named beside it; the locks are short and never held across a wait. Order where
// two are held: `process_mutex` before the locks of selected_backend, gpu and device.
#pragma once

#include "models/sidecar_runtime.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/process/long_lived_child.hpp"
#include "core/channel.hpp"
#include "core/turn_queue.hpp"
#include "sidecar/generation_registry.hpp"
#include "sidecar/metrics_reading.hpp"
#include "sidecar/reply_queue.hpp"
#include "sidecar/sidecar_message.hpp"
#include "sidecar/stderr_capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

namespace sidecar {

enum class SidecarRunState { Stopped = 0, Starting = 1, Running = 2, Crashed = 3, Cooldown = 4 };

// A start asked and not yet answered, with the callers that take its answer (the supervisor's).
struct PendingStart;

// "stopped", … in events; "Stopped", … in log lines.
std::string_view run_state_json_name(SidecarRunState state);
std::string_view run_state_text(SidecarRunState state);

using LineChannel = Channel<std::string>;
using ReplyChannel = ReplyQueue<SidecarMessage>;  // bounded: the child fills it

// The installed child (guarded by SidecarProcessState::process_mutex).
struct ProcessRecord {
  std::shared_ptr<process::LongLivedChild> child;
  std::optional<LineChannel::Sender> stdin;  // absent: "Sidecar not running" for senders
  std::optional<ReplyChannel::Sender> reply_sender;
  std::optional<ReplyChannel::Receiver> reply_receiver;  // parked between requests
  std::uint64_t generation = 0;  // +1 at each installation; the reader carries its value
  std::optional<models::SidecarRuntime> runtime;
  SidecarRunState run_state = SidecarRunState::Stopped;
};

// The circuit breaker's memory (guarded by SidecarProcessState::crash_mutex).
struct CrashRecord {
  std::vector<clock::SteadyTime> crash_times;  // of the last 60 s, oldest first
  std::optional<clock::SteadyTime> cooldown_until;
  std::optional<clock::SteadyTime> last_cooldown_start;
  std::uint64_t last_cooldown_secs = 0;
};

// Waits and places the supervisor uses; the defaults are the program's, tests shorten them.
struct SidecarSettings {
  clock::Duration hello_timeout = std::chrono::seconds(60);
  clock::Duration ping_timeout = std::chrono::seconds(5);
  clock::Duration exit_wait = std::chrono::seconds(2);
  clock::Duration stop_grace = std::chrono::milliseconds(500);
  clock::Duration request_timeout = std::chrono::seconds(120);  // silence a request may wait
  clock::Duration cancel_wait = std::chrono::seconds(3);        // before a cancel kills the child
  child_io::DiagnosticSink diagnostic;                        // empty: the program's standard error
  std::optional<std::filesystem::path> pid_folder;  // empty: the program's run-time folder
  std::optional<std::filesystem::path> program_folder;  // empty: the folder of the running program
  fs::EnvLookup data_env;  // empty: the process environment, which names the application data folder
  bool (*feature_missing)(std::string_view feature) = nullptr;  // null: this processor's answer
  std::filesystem::path proc_root = "/proc";  // where the memory figures are read
  clock::Duration removal_exit_wait = std::chrono::seconds(5);  // for a child stopped before files go
  bool (*removal_kill)(process::LongLivedChild& child) = nullptr;  // null: SIGKILL through the pidfd
};

}  // namespace sidecar

struct SidecarProcessState {
  static constexpr std::string_view state_name = "SidecarProcessState";

  // Held for a whole start; later starts wait in it, holding no thread, in the order they asked.
  std::shared_ptr<TurnQueue> start_queue = TurnQueue::make();
  // The start asked last, until it answers: a start asked for its runtime before any later stop
  // takes its answer instead of starting the program again. Owned by the start's own job, so a
  // start that never runs drops its callers with it.
  std::mutex pending_start_mutex;
  std::weak_ptr<sidecar::PendingStart> pending_start;
  std::shared_ptr<sidecar::StderrTail> stderr_tail = std::make_shared<sidecar::StderrTail>();

  std::mutex process_mutex;
  sidecar::ProcessRecord process;

  // The one generation permit: generations, token counts and whatever must not run beside a
  // generation hold it. Generations and counts only try it; a deletion waits in it holding no
  // thread, and a cancel watches its release to see a generation end.
  std::shared_ptr<TurnQueue> generation_lock = TurnQueue::make();

  std::mutex stream_mutex;
  std::optional<std::string> stream_request_id;  // set by a streaming generation

  std::mutex registry_mutex;
  sidecar::GenerationRegistry generations;

  std::atomic<std::uint64_t> stop_epoch{0};

  std::mutex crash_mutex;
  sidecar::CrashRecord crash_history;

  std::mutex hello_mutex;  // guards the three figures of the last hello
  std::optional<std::string> selected_backend;
  std::optional<std::string> device;
  std::optional<bool> gpu;

  std::atomic<std::uint32_t> pid{0};
  std::atomic<std::uint32_t> tokens_per_sec_bits{0};  // a float's bits; 0: not measured
  std::atomic<bool> cpu_fallback_seen{false};

  sidecar::SidecarSettings settings;  // set before the first start

  std::mutex metrics_mutex;  // guards the last reading of the metrics command
  std::optional<sidecar::MetricsReading> metrics_cache;
};

}  // namespace palisor
