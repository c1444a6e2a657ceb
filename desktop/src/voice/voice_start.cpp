/*
 * Launches the voice child and hands it over only once it has greeted. spawn_voice_sidecar has
 * start_voice_process check the processor and launch the program, then waits for the hello on a
 * line reader over the child's output. During that wait the child is registered with a StartWatch,
 * through which another thread can kill it. When the hello fails, the reason is worked out first,
 * then a child still running is ended, and the reason becomes the words for the user.
 */
#include "voice/voice_start.hpp"

#include "core/logging.hpp"
#include "sidecar/cpu_floor.hpp"
#include "sidecar/handshake.hpp"
#include "sidecar/sidecar_binary.hpp"
#include "sidecar/stderr_capture.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace palisor::voice {
namespace {

// The Windows status of an illegal instruction, as an early exit reports it.
constexpr std::uint32_t kIllegalInstructionStatus = 0xC000001D;

// Leaves -1 behind, so a second call does nothing and cannot close a number the system has since
// given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Stops tracking the start's child when the start returns, before the child can be dropped.
struct Tracked {
  StartWatch* watch;
  ~Tracked() {
    if (watch != nullptr) watch->track(nullptr);
  }
};

}  // namespace

void voice_diagnostic(const VoiceSettings& settings, std::string_view line) {
  if (settings.diagnostic) {
    settings.diagnostic(line);
    return;
  }
  // The precision bounds the read, because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

SpawnedVoiceSidecar::SpawnedVoiceSidecar(SpawnedVoiceSidecar&& other) noexcept
    : child(std::move(other.child)),
      stdin(std::exchange(other.stdin, -1)),
      stdout(std::move(other.stdout)),
      stderr(std::exchange(other.stderr, -1)) {}

// Its own pipes are closed before the other's are taken over; without the self check, an object
// assigned to itself would lose them.
SpawnedVoiceSidecar& SpawnedVoiceSidecar::operator=(SpawnedVoiceSidecar&& other) noexcept {
  if (this != &other) {
    close_fd(stdin);
    close_fd(stderr);
    child = std::move(other.child);
    stdin = std::exchange(other.stdin, -1);
    stdout = std::move(other.stdout);
    stderr = std::exchange(other.stderr, -1);
  }
  return *this;
}

SpawnedVoiceSidecar::~SpawnedVoiceSidecar() {
  close_fd(stdin);
  close_fd(stderr);
}

// The kill happens under the lock, so track(nullptr) cannot return, and the child cannot be
// dropped, in the middle of it.
void StartWatch::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  if (child_ != nullptr) child_->kill();
}

bool StartWatch::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

// Together with abandon() this covers both orders: whichever of the two comes second finds the
// other's mark and kills the child.
void StartWatch::track(process::LongLivedChild* child) {
  std::lock_guard lock(mutex_);
  child_ = child;
  if (child_ != nullptr && abandoned_) child_->kill();
}

std::expected<sidecar::SpawnedSidecar, std::string> start_voice_process(const VoiceSettings& settings) {
  // Checked before the program is looked up or launched, so a processor below the floor starts no
  // process.
  auto floor = sidecar::cpu_meets_floor(settings.feature_missing ? settings.feature_missing
                                                                  : sidecar::cpu_feature_missing);
  if (!floor) return std::unexpected(floor.error());
  auto program = sidecar::resolve_sidecar_binary(sidecar::SidecarKind::Audio, settings.program_folder);
  if (!program) return std::unexpected(program.error());
  auto started = sidecar::spawn_sidecar_process(*program, kVoiceProgramName, true, true, std::nullopt);
  if (!started) return std::unexpected(started.error());
  return started;
}

VoiceStartResult spawn_voice_sidecar(const VoiceStartArgs& args) {
  const VoiceSettings& settings = args.settings;
  clock::Clock& clock = args.clock != nullptr ? *args.clock : clock::system_clock();
  auto started = start_voice_process(settings);
  if (!started) return std::unexpected(started.error());

  SpawnedVoiceSidecar spawned;
  spawned.child = std::move(started->child);
  spawned.stdin = started->stdin;
  spawned.stderr = spawned.child->take_stderr();
  spawned.stdout = std::make_shared<child_io::LineSource>(started->stdout, child_io::kStdoutLineBound,
                                                         kVoiceOverlongKeep, true, spawned.child->end_signal());
  // Declared after spawned and therefore destroyed before it: the watch forgets the child while
  // its handle still exists.
  Tracked tracked{args.watch.get()};
  if (args.watch) args.watch->track(spawned.child.get());

  auto hello = sidecar::await_sidecar_hello(*spawned.stdout, clock, settings.hello_timeout, kVoiceProgramName,
                                            kVoiceProtocolVersion,
                                            [&settings](std::string_view line) { voice_diagnostic(settings, line); });
  if (hello) return spawned;
  // Must run before the kill below, which would otherwise hide how the child ended by itself.
  const sidecar::HandshakeError error =
      sidecar::explain_missing_handshake(hello.error(), *spawned.child, clock, settings.exit_wait);
  if (!spawned.child->try_wait()) {
    // A failed kill is not waited for: the dropped handle tries again.
    if (spawned.child->kill()) spawned.child->wait(clock, std::nullopt);
  }
  return std::unexpected(voice_start_failure_words(error));
}

std::string voice_start_failure_words(const sidecar::HandshakeError& error) {
  logging::warn("palisor_lib::audio_sidecar", "[audio_sidecar] palisor-audio did not start: {}",
                sidecar::handshake_failure_message(error));
  if (error.kind != sidecar::HandshakeError::Kind::ExitedEarly) return std::string(kVoiceStartFailure);
  // The same bits read as signed are -1073741795; the comparison here uses the unsigned form, and
  // the cast below passes other codes on as signed.
  if (error.exit_code == kIllegalInstructionStatus) return std::string(sidecar::kFloorText);
  return fmt::format("The voice engine couldn't start: {}.",
                     sidecar::explain_exit_status(static_cast<std::int32_t>(error.exit_code), true));
}

VoiceStartOperation voice_sidecar_starter() {
  return [](const VoiceStartArgs& args) { return spawn_voice_sidecar(args); };
}

}  // namespace palisor::voice
