// One preload of a running resident voice program through its whole exchange (the response
// fence and its lane's thread, the request line queued, the stdin writer, the stand-in voice program, the stdout
// forwarder, the reply decoded), against the floor: the same two lines written and read bare on
// the pipes of a stand-in of the same kind. The ratio of the two is the exchange's own cost.
#include "core/runtime.hpp"
#include "platform/process/long_lived_child.hpp"
#include "child_io/child_thread.hpp"
#include "child_io/line_source.hpp"
#include "voice/voice_request.hpp"
#include "voice/voice_sidecar.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

namespace palisor {
namespace {

using namespace std::chrono_literals;

bool none_missing(std::string_view) { return false; }

// One preload as the command asks it, its answer awaited.
voice::PreloadOutcome preload(const std::shared_ptr<VoiceSidecarState>& state, const std::shared_ptr<Runtime>& runtime) {
  std::promise<voice::PreloadOutcome> answered;
  voice::voice_sidecar_invoke(state, runtime, "/models", clock::system_clock().now_steady() + 30s,
                              [&answered](voice::PreloadOutcome outcome) { answered.set_value(std::move(outcome)); });
  return answered.get_future().get();
}

constexpr const char* kScenario = "hello\non preload ready 5\nserve";

void BM_ResidentPreload(benchmark::State& bench) {
  ::setenv("PALISOR_VOICE_SCENARIO", kScenario, 1);
  const auto shared_runtime = std::make_shared<Runtime>(clock::system_clock());
  Runtime& runtime = *shared_runtime;
  auto state = std::make_shared<VoiceSidecarState>();
  state->settings.program_folder = std::filesystem::path(PALISOR_VOICE_STAND_IN_FOLDER);
  state->settings.feature_missing = none_missing;
  state->settings.diagnostic = [](std::string_view) {};
  if (auto first = preload(state, shared_runtime); !first) {
    bench.SkipWithError(first.error().text.c_str());
    return;
  }
  for (auto _ : bench) {
    auto loaded = preload(state, shared_runtime);
    if (!loaded) {
      bench.SkipWithError(loaded.error().text.c_str());
      break;
    }
  }
  std::promise<void> ended;
  state->fence.enter(
      runtime, clock::system_clock().now_steady(),
      [&state, &ended](voice::ResponseFence::Hold fence) {
        (void)voice::terminate_voice_sidecar(*state, fence, clock::system_clock());
        ended.set_value();
      },
      [&ended](voice::FenceRefusal) { ended.set_value(); });
  ended.get_future().wait();
  (void)child_io::wait_for_child_threads(10s);
  runtime.shutdown();
}
BENCHMARK(BM_ResidentPreload)->UseRealTime();

void BM_BarePreloadLines(benchmark::State& bench) {
  ::setenv("PALISOR_VOICE_SCENARIO", kScenario, 1);
  const auto program = std::filesystem::path(PALISOR_VOICE_STAND_IN_FOLDER) / "palisor-audio";
  auto child = process::spawn_long_lived({program, std::nullopt, false, true});
  if (!child) {
    bench.SkipWithError(child.error().message.c_str());
    return;
  }
  const int in = (*child)->take_stdin();
  child_io::LineSource out((*child)->take_stdout(), child_io::kStdoutLineBound, 256);
  (void)out.next(clock::system_clock(), std::nullopt);  // the hello
  const std::string line = voice::serialize_voice_request(voice::Preload{"/models", "small.en"}) + "\n";
  for (auto _ : bench) {
    (void)!::write(in, line.data(), line.size());
    auto reply = out.next(clock::system_clock(), std::nullopt);
    benchmark::DoNotOptimize(reply);
  }
  ::close(in);
}
BENCHMARK(BM_BarePreloadLines)->UseRealTime();

}  // namespace
}  // namespace palisor
