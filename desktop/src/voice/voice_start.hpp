// The start of a fresh voice program "palisor-audio" for the resident voice sidecar: processor
// floor, the program beside this one, three pipes, and the hello of protocol 3 within 5 s. On
// any failure no process of the start is left running. Blocking: run it on the blocking pool.
#pragma once

#include "platform/clock/clock.hpp"
#include "platform/process/long_lived_child.hpp"
#include "child_io/line_source.hpp"
#include "sidecar/handshake.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/stderr_capture.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kVoiceProgramName = "palisor-audio";
inline constexpr std::uint8_t kVoiceProtocolVersion = 3;
// How much of an overlong stdout line is kept (it is a read failure; nothing quotes it).
inline constexpr std::size_t kVoiceOverlongKeep = 256;

// Places and waits of the voice program's starts; the defaults are the program's, tests change them.
struct VoiceSettings {
  clock::Duration hello_timeout = std::chrono::seconds(5);
  clock::Duration exit_wait = std::chrono::seconds(2);       // after a hello lost to an ended output
  clock::Duration shutdown_wait = std::chrono::seconds(5);   // long-form child after "shutdown"
  std::optional<std::filesystem::path> program_folder;       // empty: the folder of the running program
  bool (*feature_missing)(std::string_view feature) = nullptr;  // null: this processor's answer
  child_io::DiagnosticSink diagnostic;                        // empty: the program's standard error
};

// Writes `line` to the settings' diagnostic sink, or to this program's standard error.
void voice_diagnostic(const VoiceSettings& settings, std::string_view line);

// Starts a voice program with its three pipes, before any hello: the processor floor's text,
// resolve_sidecar_binary's, or "Failed to spawn palisor-audio: {}". Both the resident and the
// long-form child start here.
std::expected<sidecar::SpawnedSidecar, std::string> start_voice_process(const VoiceSettings& settings);

// What a successful start hands over: the child (killed when its handle is dropped while it
// runs), its standard-input pipe, the line reader over its standard output (after the hello) and
// its standard-error pipe, not yet read (-1: none).
struct SpawnedVoiceSidecar {
  std::unique_ptr<process::LongLivedChild> child;
  int stdin = -1;
  std::shared_ptr<child_io::LineSource> stdout;
  int stderr = -1;
  SpawnedVoiceSidecar() = default;
  SpawnedVoiceSidecar(SpawnedVoiceSidecar&&) noexcept;
  SpawnedVoiceSidecar& operator=(SpawnedVoiceSidecar&&) noexcept;
  ~SpawnedVoiceSidecar();  // closes the pipes still held
};

using VoiceStartResult = std::expected<SpawnedVoiceSidecar, std::string>;

// Lets the caller of a start abandon it: the child started so far is killed at once, so a hello
// wait in progress ends. Any thread.
class StartWatch {
 public:
  void abandon();
  bool abandoned() const;
  // The start's child while the start runs (null: none); killed at once when already abandoned.
  void track(process::LongLivedChild* child);

 private:
  mutable std::mutex mutex_;
  bool abandoned_ = false;
  process::LongLivedChild* child_ = nullptr;
};

// What one start operation gets: the clock of its waits, the settings, and its watch.
struct VoiceStartArgs {
  clock::Clock* clock = nullptr;
  VoiceSettings settings;
  std::shared_ptr<StartWatch> watch;
};

using VoiceStartOperation = std::function<VoiceStartResult(const VoiceStartArgs&)>;
// The start function of VoiceSidecarState: each call returns a new, not yet started operation.
using VoiceStartFunction = std::function<VoiceStartOperation()>;

// The words a user is given for a voice program that did not greet as it should: the processor
// floor's text for an illegal instruction, "The voice engine couldn't start: {exit}." for another
// early exit, else kVoiceStartFailure. The program's own text (handshake_failure_message's
// "[sidecar:palisor-audio] …") goes to the log as one Warn record, never into an answer.
inline constexpr std::string_view kVoiceStartFailure =
    "The voice engine couldn't start. Reinstall Palisor if this keeps happening.";
std::string voice_start_failure_words(const sidecar::HandshakeError& error);

// Starts a fresh voice program and awaits its hello (see the top of this file). Texts: the
// processor floor's, resolve_sidecar_binary's, "Failed to spawn palisor-audio: {}", and
// voice_start_failure_words's for a failed hello.
VoiceStartResult spawn_voice_sidecar(const VoiceStartArgs& args);

// The program's start function: operations that run spawn_voice_sidecar.
VoiceStartOperation voice_sidecar_starter();

}  // namespace palisor::voice
