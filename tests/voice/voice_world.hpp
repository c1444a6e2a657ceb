// The voice states with the stand-in voice program "palisor-audio" of the test folder, a runtime
// on a manual or the system clock, a fake shell that records events, and the diagnostic lines
// captured. The scenario reaches the stand-in through the inherited PALISOR_VOICE_SCENARIO; every
// line the stand-in reads goes to stdin_log() (after "# started <pid>" per start).
#pragma once

#include "core/app_handle.hpp"
#include "ended_process.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "temp_dir.hpp"
#include "voice/audio_sidecar_state.hpp"
#include "voice/voice_clip.hpp"
#include "voice/voice_sidecar.hpp"
#include "voice/voice_sidecar_state.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palisor::testing {

class VoiceWorld {
 public:
  enum class ClockKind { Manual, System };
  explicit VoiceWorld(ClockKind kind = ClockKind::System, RuntimeOptions options = {2, 16});
  // On a clock of the test's own (which must outlive the world).
  explicit VoiceWorld(clock::Clock& clock, RuntimeOptions options = {2, 16});
  ~VoiceWorld();  // the resident child terminated, the runtime shut down

  AppHandle& app() { return app_; }
  Runtime& runtime() { return *runtime_; }
  std::shared_ptr<Runtime> runtime_ptr() const { return runtime_; }
  clock::Clock& clock() { return *clock_; }
  clock::ManualClock& manual_clock() { return manual_; }
  VoiceSidecarState& voice() { return *voice_; }
  AudioSidecarState& audio() { return *audio_; }
  FakeShell& shell() { return *shell_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // The scenario of the next starts.
  static void scenario(const std::string& steps);

  // The lines the stand-ins read so far, markers included.
  std::vector<std::string> stdin_log() const;
  // The lines without the start markers and the pings that end each exchange.
  static constexpr const char* kBarrierPing = "{\"type\":\"ping\"}";
  std::vector<std::string> requests() const;
  // The process ids of the stand-ins started so far.
  std::vector<pid_t> started() const;
  // Waits (bounded) until `count` stand-ins have started.
  bool wait_for_started(std::size_t count) const;
  // Waits (bounded) until the stand-ins have read `count` request lines.
  bool wait_for_requests(std::size_t count) const;

  std::vector<std::string> diagnostics() const;
  bool wait_for_diagnostic(const std::string& text) const;
  // The payloads of the events with this name, in order.
  std::vector<shell::OrderedJson> events(const std::string& name) const;

  // Whether the resident program's three slots are empty (takes the fence).
  bool resident_slots_empty();

  // The resident state as the program's requests share it.
  std::shared_ptr<VoiceSidecarState> voice_state() const { return voice_; }
  // Takes the fence as a request does, waiting for it until `deadline` of the clock: the hold, or
  // nothing when refused (at once for a deadline that has passed while the fence is held).
  std::optional<voice::ResponseFence::Hold> take_fence(clock::SteadyTime deadline);
  std::optional<voice::ResponseFence::Hold> take_fence_now() { return take_fence(clock_->now_steady()); }

  // A preload and a short transcription as the commands ask them, their answers awaited (a
  // bounded wait: a request that never answers fails the test); a preload's failure in its text.
  std::expected<std::uint64_t, std::string> preload(clock::SteadyTime deadline);
  voice::ShortOutcome transcribe(const std::filesystem::path& audio, voice::ShortRequestLimits limits);

 private:
  clock::ManualClock manual_;
  clock::Clock* clock_;
  TempDir folder_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<VoiceSidecarState> voice_;
  std::shared_ptr<AudioSidecarState> audio_;
  AppHandle app_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A WAVE file of 32-bit float samples at `rate` Hz, one channel, `frames` samples of silence.
void write_float_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t frames);

}  // namespace palisor::testing
