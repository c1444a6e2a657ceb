/*
 * Works on the shared record of the inference child: changes and announces its run state, lends
 * out the reply receiver, queues request lines, and detaches and kills the child. Fields of the
 * process record are touched only under process_mutex, while logging, events, killing and waiting
 * happen after it is released. Teardown therefore runs in two steps, first moving the handles out
 * under the lock, then disposing of them. A small file holding the child's process id is written
 * and removed alongside.
 */
#include "sidecar/sidecar_state.hpp"

#include "core/app_identity.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "core/json_f32.hpp"
#include "core/owned_folder.hpp"
#include "platform/fs/fs_ops.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdlib>

namespace palisor::sidecar {

std::string_view run_state_json_name(SidecarRunState state) {
  switch (state) {
    case SidecarRunState::Stopped: return "stopped";
    case SidecarRunState::Starting: return "starting";
    case SidecarRunState::Running: return "running";
    case SidecarRunState::Crashed: return "crashed";
    case SidecarRunState::Cooldown: return "cooldown";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new state lacks a name.
  return "stopped";
}

std::string_view run_state_text(SidecarRunState state) {
  switch (state) {
    case SidecarRunState::Stopped: return "Stopped";
    case SidecarRunState::Starting: return "Starting";
    case SidecarRunState::Running: return "Running";
    case SidecarRunState::Crashed: return "Crashed";
    case SidecarRunState::Cooldown: return "Cooldown";
  }
  return "Stopped";
}

void diagnostic_line(const SidecarProcessState& state, std::string_view line) {
  if (state.settings.diagnostic) state.settings.diagnostic(line);
  else write_stderr_line(line);
}

// The rate is kept as raw bits in an integer atomic: 12.5 is stored as 0x41480000 and cast back
// here. A measured +0.0 also has the bits 0, so it reads as not measured.
std::optional<float> tokens_per_sec(const SidecarProcessState& state) {
  const std::uint32_t bits = state.tokens_per_sec_bits.load();
  if (bits == 0) return std::nullopt;
  return std::bit_cast<float>(bits);
}

std::expected<void, std::string> emit_sidecar_state_change(const AppHandle& app, const SidecarStateChange& change) {
  OrderedJson payload;
  payload["state"] = run_state_json_name(change.state);
  payload["previous_state"] = run_state_json_name(change.previous_state);
  payload["message"] = change.message;
  payload["can_restart"] = change.can_restart;
  // JSON has no NaN or infinity, so both are sent as null like a missing rate; the key is present
  // in every event.
  if (change.tokens_per_sec && std::isfinite(*change.tokens_per_sec)) {
    payload["tokens_per_sec"] = json_f32(*change.tokens_per_sec);
  } else {
    payload["tokens_per_sec"] = nullptr;
  }
  return app.emit("sidecar-state-change", payload);
}

void set_sidecar_state(SidecarProcessState& state, const AppHandle& app, SidecarRunState run_state,
                       std::string_view message, bool can_restart) {
  SidecarRunState previous;
  {
    // Reading and replacing under one lock gives each caller the state it really replaced, even
    // when two changes race. The lock ends before the sink and the event run.
    std::lock_guard lock(state.process_mutex);
    previous = std::exchange(state.process.run_state, run_state);
  }
  diagnostic_line(state, fmt::format("[sidecar] state: {} -> {} ({})", run_state_text(previous),
                                     run_state_text(run_state), message));
  (void)emit_sidecar_state_change(app, {run_state, previous, std::string(message), can_restart, tokens_per_sec(state)});
}

// The caller holds process_mutex. The generation and run state are left alone, so a run state
// change must be made separately.
TakenChild take_sidecar_child(ProcessRecord& record) {
  TakenChild taken;
  record.runtime.reset();
  taken.child = std::move(record.child);
  taken.stdin = std::move(record.stdin);
  taken.reply_sender = std::move(record.reply_sender);
  taken.reply_receiver = std::move(record.reply_receiver);
  // A moved-from std::optional still counts as holding a value. Without these resets stdin would
  // test as present and a request would go to an emptied sender instead of failing with
  // kNotRunning.
  record.child.reset();
  record.stdin.reset();
  record.reply_sender.reset();
  record.reply_receiver.reset();
  return taken;
}

void dispose_sidecar_child(TakenChild taken, Runtime* runtime) {
  std::shared_ptr<process::LongLivedChild> child = std::move(taken.child);
  // The channel ends are dropped outside the record's lock: a receiver's release takes its own.
  { TakenChild ends = std::move(taken); }
  if (child) {
    child->kill();
    // Reaped in the background; nobody waits for the outcome.
    auto reap = [child] { child->wait(clock::system_clock(), std::nullopt); };
    // The lambda's shared_ptr keeps the child alive until it is reaped. With no runtime, or one
    // that refuses the job, the wait runs on this thread and blocks the caller.
    if (runtime == nullptr || !runtime->spawn_blocking(reap)) reap();
  }
}

void clear_sidecar_process(SidecarProcessState& state, Runtime* runtime) {
  state.pid.store(0);
  TakenChild taken;
  {
    std::lock_guard lock(state.process_mutex);
    taken = take_sidecar_child(state.process);
  }
  dispose_sidecar_child(std::move(taken), runtime);
  remove_sidecar_pid(state);
}

void clear_sidecar_stdin(SidecarProcessState& state, std::uint64_t generation) {
  // Declared before the lock and so destroyed after it, since locals go in reverse order: the
  // sender is released with the mutex free.
  std::optional<LineChannel::Sender> dropped;
  std::lock_guard lock(state.process_mutex);
  // A late call for generation 3 must not close the queue of the child installed as generation 4.
  if (state.process.generation != generation) return;
  dropped = std::move(state.process.stdin);
  state.process.stdin.reset();
}

std::expected<ReplyChannel::Receiver, std::string> take_reply_receiver(SidecarProcessState& state) {
  std::lock_guard lock(state.process_mutex);
  if (!state.process.reply_receiver) return std::unexpected(std::string(kNotRunning));
  ReplyChannel::Receiver receiver = std::move(*state.process.reply_receiver);
  // Empties the slot, so a second taker gets kNotRunning until a receiver is parked again.
  state.process.reply_receiver.reset();
  return receiver;
}

void return_reply_receiver(SidecarProcessState& state, ReplyChannel::Receiver receiver) {
  std::optional<ReplyChannel::Receiver> dropped;
  std::lock_guard lock(state.process_mutex);
  dropped = std::move(state.process.reply_receiver);
  state.process.reply_receiver = std::move(receiver);
}

std::expected<void, std::string> serialize_sidecar_request(SidecarProcessState& state, const SidecarRequest& request) {
  // Encoded before locking, so a long prompt does not hold up other users of the record. The send
  // stays under the lock, so the sender cannot be taken away midway.
  std::string line = sidecar_request_line(request);
  std::lock_guard lock(state.process_mutex);
  if (!state.process.stdin) return std::unexpected(std::string(kNotRunning));
  if (!state.process.stdin->send(std::move(line))) {
    return std::unexpected(std::string("Failed to write to sidecar: channel closed"));
  }
  return {};
}

namespace {

constexpr std::string_view kPidFileName = "palisor-infer.pid";

std::optional<std::filesystem::path> pid_folder(const SidecarProcessState& state) {
  if (state.settings.pid_folder) return state.settings.pid_folder;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path counts; an unset, empty or relative value falls through to the
  // application data folder.
  if (runtime_dir != nullptr && *runtime_dir == '/') {
    return std::filesystem::path(runtime_dir) / std::string(app_identity::identity());
  }
  auto data = app_identity::app_data_dir();
  if (!data) return std::nullopt;
  return *data;
}

}  // namespace

std::optional<std::filesystem::path> sidecar_pid_path(const SidecarProcessState& state) {
  auto folder = pid_folder(state);
  if (!folder) return std::nullopt;
  return *folder / kPidFileName;
}

void write_sidecar_pid(const SidecarProcessState& state, std::uint32_t pid) {
  auto folder_path = pid_folder(state);
  if (!folder_path) return;
  fs::FsOps& ops = fs::real_fs();
  if (!ops.create_folders(*folder_path, 0700) || !ops.set_folder_mode(*folder_path, 0700)) return;
  auto folder = ops.open_folder(*folder_path);
  if (!folder) return;
  // The number goes to a temporary sibling that is then renamed into place, so a reader of the
  // final name does not meet a half-written file. Failures are silent: the function returns
  // nothing.
  const std::string temp = temp_sibling_name(kPidFileName);
  fs::OpenOptions options;
  options.exclusive = true;
  options.follow_links = false;
  options.mode = 0600;
  auto file = ops.open_at(*folder, temp, options);
  if (!file) return;
  // The close counts as part of writing, because some file systems report a write error only then.
  const bool written = ops.write_all(*file, std::to_string(pid)).has_value() && ops.close(*file).has_value();
  if (!written || !ops.rename_at(*folder, temp, kPidFileName)) {
    (void)owned_folder::remove_own_file_at(ops, *folder, temp);
  }
}

void remove_sidecar_pid(const SidecarProcessState& state) {
  // The folder is worked out anew, so the setting and environment must be as they were at writing
  // for the same file to be found.
  auto folder_path = pid_folder(state);
  if (!folder_path) return;
  fs::FsOps& ops = fs::real_fs();
  auto folder = ops.open_folder(*folder_path);
  if (!folder) return;
  (void)owned_folder::remove_own_file_at(ops, *folder, kPidFileName);  // a link of its name stays
}

}  // namespace palisor::sidecar
