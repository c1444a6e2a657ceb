/*
 * Drives the voice requests against a child program and turns their callback answers into values a
 * test can check. The constructor puts the log path into the environment that children inherit,
 * and stdin_log, requests and started all parse that one log. Requests and fence entries answer
 * through a shared promise with a bounded wait, so a lost answer fails the test instead of hanging
 * it. The destructor ends the child, then the threads, then the runtime.
 */
#include "voice_world.hpp"

#include "child_io/child_thread.hpp"
#include "voice/voice_sidecar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace palisor::testing {
namespace {

bool nothing_missing(std::string_view) { return false; }

// Lets the constructor pass a filled registry to app_ inside its initializer list. The world keeps
// the same two states, so a test sees what the app changes.
std::shared_ptr<StateRegistry> registry_with(const std::shared_ptr<VoiceSidecarState>& voice,
                                             const std::shared_ptr<AudioSidecarState>& audio) {
  auto registry = std::make_shared<StateRegistry>();
  registry->manage(voice);
  registry->manage(audio);
  return registry;
}

// Tries the predicate before the first sleep, so a condition already met costs no wait. It gives
// up after 3000 sleeps of 10 ms, at least 30 seconds of real time, whatever clock the world uses.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes the low byte first on any host: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00. At most 4
// bytes may be asked for, since a longer shift would exceed the 32-bit value.
void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

VoiceWorld::VoiceWorld(ClockKind kind, RuntimeOptions options)
    : VoiceWorld(kind == ClockKind::Manual ? static_cast<clock::Clock&>(manual_) : clock::system_clock(), options) {}

VoiceWorld::VoiceWorld(clock::Clock& clock, RuntimeOptions options)
    : clock_(&clock),
      shell_(std::make_shared<FakeShell>()),
      runtime_(std::make_shared<Runtime>(*clock_, options)),
      voice_(std::make_shared<VoiceSidecarState>()),
      audio_(std::make_shared<AudioSidecarState>()),
      app_(registry_with(voice_, audio_), shell_, runtime_, std::make_shared<const config::AppContext>()) {
  const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
  voice::VoiceSettings settings;
  settings.program_folder = std::filesystem::path(bin ? bin : ".");
  settings.feature_missing = nothing_missing;
  // Both states share this callback. It captures the world itself, so it must not run after the
  // world is gone, and it copies each line under the lock that diagnostics() takes.
  settings.diagnostic = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  };
  voice_->settings = settings;
  audio_->settings = settings;
  ::setenv("PALISOR_VOICE_STDIN_LOG", (folder_.path() / "stdin.log").c_str(), 1);
}

VoiceWorld::~VoiceWorld() {
  // Needs the runtime still running, since the fence is entered through it. If the fence is
  // refused, the termination is skipped.
  if (auto fence = take_fence_now()) (void)voice::terminate_voice_sidecar(*voice_, *fence, clock::system_clock());
  ::unsetenv("PALISOR_VOICE_SCENARIO");
  ::unsetenv("PALISOR_VOICE_STDIN_LOG");
  // The exchanges and the children's pipe threads end before the clock and the runtime they use.
  EXPECT_TRUE(child_io::wait_for_child_threads(std::chrono::seconds(30))) << "a voice thread still runs";
  runtime_->shutdown();
}

std::optional<voice::ResponseFence::Hold> VoiceWorld::take_fence(clock::SteadyTime deadline) {
  // Both callbacks share ownership of the promise, so an answer that comes after the wait below
  // gave up still has a promise to write to.
  auto taken = std::make_shared<std::promise<std::optional<voice::ResponseFence::Hold>>>();
  auto answer = taken->get_future();
  voice_->fence.enter(
      *runtime_, deadline, [taken](voice::ResponseFence::Hold held) { taken->set_value(std::move(held)); },
      [taken](voice::FenceRefusal) { taken->set_value(std::nullopt); });
  // This bound is real time, while the deadline belongs to the world's clock.
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the fence neither let the caller in nor refused it";
    return std::nullopt;
  }
  return answer.get();
}

namespace {

// The answer a callback gives, awaited for a bounded time.
template <class Outcome>
Outcome awaited(std::future<Outcome> answer) {
  if (answer.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
    ADD_FAILURE() << "the request was never answered";
    // Outcome must be constructible from an unexpected string, as both request results here are.
    return std::unexpected(std::string("never answered"));
  }
  return answer.get();
}

}  // namespace

std::expected<std::uint64_t, std::string> VoiceWorld::preload(clock::SteadyTime deadline) {
  using Loaded = std::expected<std::uint64_t, std::string>;
  auto answered = std::make_shared<std::promise<Loaded>>();
  auto answer = answered->get_future();
  voice::voice_sidecar_invoke(voice_, runtime_, "/models", deadline, [answered](voice::PreloadOutcome outcome) {
    answered->set_value(outcome ? Loaded(*outcome) : Loaded(std::unexpected(std::move(outcome.error().text))));
  });
  return awaited(std::move(answer));
}

voice::ShortOutcome VoiceWorld::transcribe(const std::filesystem::path& audio, voice::ShortRequestLimits limits) {
  auto answered = std::make_shared<std::promise<voice::ShortOutcome>>();
  auto answer = answered->get_future();
  voice::voice_invoke_with_respawn(voice_, runtime_, audio, "/models", limits,
                                   [answered](voice::ShortOutcome outcome) { answered->set_value(std::move(outcome)); });
  return awaited(std::move(answer));
}

// Changes the environment of the whole process, so a child already running keeps the steps it
// started with.
void VoiceWorld::scenario(const std::string& steps) { ::setenv("PALISOR_VOICE_SCENARIO", steps.c_str(), 1); }

std::vector<std::string> VoiceWorld::stdin_log() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_.path() / "stdin.log");
  // A log that does not exist yet fails the first read and gives an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> VoiceWorld::requests() const {
  std::vector<std::string> lines;
  for (auto& line : stdin_log()) {
    if (!line.starts_with("# ") && line != kBarrierPing) lines.push_back(line);
  }
  return lines;
}

std::vector<pid_t> VoiceWorld::started() const {
  std::vector<pid_t> pids;
  for (auto& line : stdin_log()) {
    // The marker is 10 characters long, so "# started 4711" leaves "4711" to parse.
    if (line.starts_with("# started ")) pids.push_back(static_cast<pid_t>(std::stol(line.substr(10))));
  }
  return pids;
}

bool VoiceWorld::wait_for_started(std::size_t count) const {
  // The count covers the whole log: to await one restart after a first start, ask for 2.
  return eventually([&] { return started().size() >= count; });
}

bool VoiceWorld::wait_for_requests(std::size_t count) const {
  return eventually([&] { return requests().size() >= count; });
}

std::vector<std::string> VoiceWorld::diagnostics() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool VoiceWorld::wait_for_diagnostic(const std::string& text) const {
  return eventually([&] {
    for (auto& line : diagnostics()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<shell::OrderedJson> VoiceWorld::events(const std::string& name) const {
  std::vector<shell::OrderedJson> payloads;
  for (const auto& event : shell_->events()) {
    if (event.name == name) payloads.push_back(event.payload);
  }
  return payloads;
}

bool VoiceWorld::resident_slots_empty() {
  auto fence = take_fence_now();
  // False can also mean that the fence was refused. While held, it keeps other fence holders out
  // during the checks below.
  if (!fence || fence->receiver()) return false;
  {
    // This lock ends with its block, so the two mutexes are never held together.
    std::lock_guard lock(voice_->stdin_mutex);
    if (voice_->stdin) return false;
  }
  std::lock_guard lock(voice_->child_mutex);
  return voice_->child == nullptr;
}

void write_float_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t frames) {
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t data = frames * 4;
  out.write("RIFF", 4);
  // The size leaves out the first 8 bytes: 16000 frames give 64000 data bytes, 64036 here and a
  // file of 64044. The sum must fit 32 bits.
  put_le(out, 36 + data, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 3, 2);  // IEEE float
  put_le(out, 1, 2);
  put_le(out, rate, 4);
  put_le(out, rate * 4, 4);
  put_le(out, 4, 2);
  put_le(out, 32, 2);
  out.write("data", 4);
  put_le(out, data, 4);
  // Four zero bytes are the float sample 0.0.
  for (std::uint32_t i = 0; i < data; ++i) out.put('\0');
}

}  // namespace palisor::testing
