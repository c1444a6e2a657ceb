// The operations on SidecarProcessState that every part of the supervisor shares: the run state
// with its "sidecar-state-change" event, the removal of the installed child, the borrowing of
// the reply channel, queuing a request line, the pid file and the diagnostic lines. Any thread.
#pragma once

#include "core/app_handle.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "sidecar/sidecar_request.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::sidecar {

inline constexpr std::string_view kNotRunning = "Sidecar not running";

// Writes one diagnostic line of the supervisor ("[sidecar] …") where the settings say.
void diagnostic_line(const SidecarProcessState& state, std::string_view line);

struct SidecarStateChange {
  SidecarRunState state = SidecarRunState::Stopped;
  SidecarRunState previous_state = SidecarRunState::Stopped;
  std::string message;
  bool can_restart = false;
  std::optional<float> tokens_per_sec;  // null when not measured or not finite
};

// Emits "sidecar-state-change" to every window; the shell's error when it could not.
std::expected<void, std::string> emit_sidecar_state_change(const AppHandle& app, const SidecarStateChange& change);
// Sets the run state, writes "[sidecar] state: {} -> {} ({})" and emits the change (also when
// the state does not change).
void set_sidecar_state(SidecarProcessState& state, const AppHandle& app, SidecarRunState run_state,
                       std::string_view message, bool can_restart);

// The last measured generation speed, if any.
std::optional<float> tokens_per_sec(const SidecarProcessState& state);

// Takes the installed child out and disposes of it: pid 0, runtime none, the child killed and
// reaped by a detached task of `app`'s runtime (or at once without one), the line queue and the
// reply channel's ends dropped, the pid file removed. Run state and generation stay.
void clear_sidecar_process(SidecarProcessState& state, Runtime* runtime);

// What kill_sidecar_child takes out of the record: the child and its channel ends.
struct TakenChild {
  std::shared_ptr<process::LongLivedChild> child;
  std::optional<LineChannel::Sender> stdin;
  std::optional<ReplyChannel::Sender> reply_sender;
  std::optional<ReplyChannel::Receiver> reply_receiver;
  // Whether the record held the child or any of its ends.
  bool any() const { return child || stdin || reply_sender || reply_receiver; }
};
// Takes the child and its ends out of the record (whose lock the caller holds) and sets the
// runtime to none; run state and generation stay.
TakenChild take_sidecar_child(ProcessRecord& record);
// Outside the lock: drops the ends, kills the child and reaps it in the background.
void dispose_sidecar_child(TakenChild taken, Runtime* runtime);
inline void kill_sidecar(SidecarProcessState& state, Runtime* runtime) { clear_sidecar_process(state, runtime); }

// Drops the line queue of the child of `generation`, if that child is still the installed one.
void clear_sidecar_stdin(SidecarProcessState& state, std::uint64_t generation);

// Borrows the parked reply receiver ("Sidecar not running" when the slot is empty) and returns it.
std::expected<ReplyChannel::Receiver, std::string> take_reply_receiver(SidecarProcessState& state);
void return_reply_receiver(SidecarProcessState& state, ReplyChannel::Receiver receiver);

// Queues the request's line for the child: "Sidecar not running" without a line queue,
// "Failed to write to sidecar: channel closed" when its writer has ended.
std::expected<void, std::string> serialize_sidecar_request(SidecarProcessState& state, const SidecarRequest& request);

// The pid file of the inference child: "palisor-infer.pid" in $XDG_RUNTIME_DIR/<identifier>,
// else in the data folder (or the settings' folder), made 0700.
std::optional<std::filesystem::path> sidecar_pid_path(const SidecarProcessState& state);
// Writes the decimal id alone through a temporary name and a rename, following no link;
// failures are ignored.
void write_sidecar_pid(const SidecarProcessState& state, std::uint32_t pid);
// Deletes the pid file; failures (a missing file included) are ignored.
void remove_sidecar_pid(const SidecarProcessState& state);

}  // namespace palisor::sidecar
