// One ping to its pong through the inference supervisor's whole exchange (the request line
// queued, the stdin writer, the stand-in program, the reader's decoding and routing, the reply
// receiver borrowed and returned), against one line's raw round trip through the pipes of an
// echo child (/bin/cat). The ratio of the two is the exchange's own cost per request.
#include "answer_of.hpp"
#include "echo_pipe.hpp"
#include "null_shell.hpp"

#include "core/app_handle.hpp"
#include "platform/process/long_lived_child.hpp"
#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace palisor {
namespace {

bool none_missing(std::string_view) { return false; }

void BM_ExchangePingPong(benchmark::State& bench) {
  auto runtime = std::make_shared<Runtime>(clock::system_clock());
  auto state = std::make_shared<SidecarProcessState>();
  const auto pid_folder = std::filesystem::temp_directory_path() / ("palisor-bench-" + std::to_string(::getpid()));
  state->settings.program_folder = std::filesystem::path(PALISOR_STAND_IN_FOLDER);
  state->settings.pid_folder = pid_folder;
  state->settings.feature_missing = none_missing;
  state->settings.diagnostic = [](std::string_view) {};
  auto registry = std::make_shared<StateRegistry>();
  registry->manage(state);
  AppHandle app(registry, std::make_shared<bench::NullShell>(), runtime, std::make_shared<const config::AppContext>());
  ::setenv("PALISOR_STAND_IN_SCRIPT", "hello\nserve", 1);
  if (auto started = testing::answer_of<void>([&](testing::Answered<void> done) {
        sidecar::start_inference_sidecar(app, models::SidecarRuntime::LlamaCpp, std::move(done));
      });
      !started) {
    bench.SkipWithError(started.error().c_str());
    return;
  }
  for (auto _ : bench) {
    (void)sidecar::serialize_sidecar_request(*state, sidecar::PingRequest{});
    auto receiver = sidecar::take_reply_receiver(*state);
    for (;;) {
      auto next = receiver->recv(clock::system_clock(), std::nullopt);
      if (next.kind != WaitKind::Item || std::holds_alternative<sidecar::Pong>(*next.item)) break;
    }
    sidecar::return_reply_receiver(*state, std::move(*receiver));
  }
  {
    std::lock_guard lock(state->process_mutex);
    state->process.run_state = sidecar::SidecarRunState::Stopped;
  }
  sidecar::clear_sidecar_process(*state, nullptr);
  runtime->shutdown();
  std::filesystem::remove_all(pid_folder);
}
BENCHMARK(BM_ExchangePingPong)->UseRealTime();

void BM_RawPipeRoundTrip(benchmark::State& bench) {
  palisor::bench::echo_pipe_round_trips(bench, "{\"type\":\"ping\"}\n");
}
BENCHMARK(BM_RawPipeRoundTrip)->UseRealTime();

}  // namespace
}  // namespace palisor
