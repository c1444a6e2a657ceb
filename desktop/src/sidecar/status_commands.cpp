/*
 * Answers three read-only queries about the inference program: its run state, a diagnostics object
 * and memory figures. The command list at the end binds each query's name to a handler that
 * receives the shared state, calls one of the functions above it and returns JSON. Those functions
 * copy what they need under the mutex guarding it and build the JSON after letting go. Only the
 * memory figures are cached, in the shared state, so callers asking close together share one
 * reading.
 */
#include "sidecar/status_commands.hpp"

#include "core/json_f32.hpp"
#include "platform/sysinfo/memory.hpp"
#include "sidecar/control_commands.hpp"
#include "sidecar/sidecar_state.hpp"

namespace palisor::sidecar {

using namespace command;

bool sidecar_running(SidecarProcessState& state) {
  std::lock_guard lock(state.process_mutex);
  return state.process.run_state == SidecarRunState::Running;
}

std::vector<std::string> display_stderr_tail(const StderrTail& tail) { return sanitized_stderr_tail(tail.lines()); }

namespace {

// The return value is constructed before the guard is destroyed, so the copy is complete while the
// lock is held and the caller can use it without the mutex.
template <class T>
std::optional<T> copy_under(std::mutex& mutex, const std::optional<T>& value) {
  std::lock_guard lock(mutex);
  return value;
}

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// The fields come from separate reads, so the object isn't one instant: if the child ends between
// the first lock and the pid load, the old run state can appear beside the new pid.
OrderedJson sidecar_diagnostics_json(SidecarProcessState& state) {
  SidecarRunState run_state;
  {
    std::lock_guard lock(state.process_mutex);
    run_state = state.process.run_state;
  }
  const std::uint32_t pid = state.pid.load();
  const std::optional<float> speed = tokens_per_sec(state);
  const std::vector<std::string> tail = display_stderr_tail(*state.stderr_tail);
  const auto backend = copy_under(state.hello_mutex, state.selected_backend);
  const auto gpu = copy_under(state.hello_mutex, state.gpu);
  const auto device = copy_under(state.hello_mutex, state.device);

  OrderedJson out;
  out["state"] = run_state_json_name(run_state);
  // A stored pid of 0 means there is no process and is shown as null.
  out["pid"] = pid == 0 ? OrderedJson(nullptr) : OrderedJson(pid);
  // A speed of exactly 0 is reported as null, just like a missing one, so the page has a single
  // "no figure" case.
  out["tokensPerSec"] = speed && *speed != 0.0f ? OrderedJson(json_f32(*speed)) : OrderedJson(nullptr);
  out["stderrTail"] = tail;
  out["selectedBackend"] = or_null(backend);
  out["gpu"] = or_null(gpu);
  out["device"] = or_null(device);
  return out;
}

SystemMetrics sidecar_system_metrics(SidecarProcessState& state, clock::Clock& clock, fs::FsOps& files) {
  {
    std::lock_guard lock(state.metrics_mutex);
    // The comparison is strict: a reading 1.9 s old is returned, one exactly 2 s old is taken
    // again.
    if (state.metrics_cache && clock.now_steady() - state.metrics_cache->taken < kMetricsCacheAge) {
      return state.metrics_cache->metrics;
    }
  }
  // The files are read with the lock released, so slow reads don't block other callers. Two
  // callers that both find the cache stale each take a reading, and the last to store wins.
  const std::filesystem::path& root = state.settings.proc_root;
  const sysinfo::MemoryFigures memory = sysinfo::read_memory_figures(files, root);
  SystemMetrics metrics{memory.ram_total_bytes, memory.ram_available_bytes, memory.swap_used_bytes,
                        sysinfo::process_resident_bytes(state.pid.load(), files, root)};
  std::lock_guard lock(state.metrics_mutex);
  state.metrics_cache = MetricsReading{clock.now_steady(), metrics};
  return metrics;
}

OrderedJson system_metrics_json(const SystemMetrics& metrics) {
  OrderedJson out;
  out["ram_total_bytes"] = metrics.ram_total_bytes;
  out["ram_available_bytes"] = metrics.ram_available_bytes;
  out["swap_used_bytes"] = metrics.swap_used_bytes;
  // Unlike the machine's figures, the child's may be absent; the key then stays in the object with
  // null.
  out["process_rss_bytes"] = or_null(metrics.process_rss_bytes);
  return out;
}

std::vector<CommandSpec> sidecar_status_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "sidecar_status", Mode::Task,
      [](std::shared_ptr<SidecarProcessState> state) -> SureOutcome<OrderedJson> {
        return sidecar_status_json(sidecar_running(*state));
      },
      State<SidecarProcessState>{}));
  list.push_back(make_command(
      "read_sidecar_diagnostics", Mode::Task,
      [](std::shared_ptr<SidecarProcessState> state) -> SureOutcome<OrderedJson> {
        return sidecar_diagnostics_json(*state);
      },
      State<SidecarProcessState>{}));
  list.push_back(make_command(
      "sidecar_system_metrics", Mode::Task,
      [](std::shared_ptr<SidecarProcessState> state, AppHandle& app) -> SureOutcome<OrderedJson> {
        return system_metrics_json(sidecar_system_metrics(*state, app.runtime().clock()));
      },
      State<SidecarProcessState>{}, App{}));
  return list;
}

}  // namespace palisor::sidecar
