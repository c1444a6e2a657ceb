// The companion bridge's helper output side: 100,000 "status" lines written into a pipe one write
// each (as the helper writes them) and taken through the stdout reader and the line dispatcher,
// against the floor of reading the same lines raw from a pipe written the same way.
#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "bridge_app.hpp"
#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

namespace {

using namespace palisor;

constexpr int kLines = 100'000;
const std::string kStatusLine =
    R"({"type":"status","connected":true,"device_id":"5C:F3:70:8A:21:0B","helper_state":"connected",)"
    R"("checkout_capable":true,"transfer_capable":true,"data_plane":"gatt","connection_id":"conn-1"})"
    "\n";

// A pipe whose write end a thread fills with kLines status lines, one write(2) each, then closes.
struct FilledPipe {
  int read_end = -1;
  std::thread writer;

  FilledPipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return;
    read_end = fds[0];
    writer = std::thread([write_end = fds[1]] {
      for (int i = 0; i < kLines; ++i) {
        std::size_t done = 0;
        while (done < kStatusLine.size()) {
          const ssize_t n = ::write(write_end, kStatusLine.data() + done, kStatusLine.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      ::close(write_end);
    });
  }
  ~FilledPipe() {
    if (writer.joinable()) writer.join();
  }
};

void BM_StatusLines_ReaderAndDispatcher(benchmark::State& state) {
  bench::BridgeApp world;
  const AppHandle& app = world.app;
  const std::shared_ptr<BleBridgeState>& bridge = world.bridge;
  const std::shared_ptr<Runtime>& runtime = world.runtime;
  auto [inbox, inbox_receiver] = Channel<companion::DriverMessage>::make();
  for (auto _ : state) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(bridge->link_mutex);
      companion::begin_helper_instance(bridge->link);
      generation = bridge->link.helper_generation;
    }
    FilledPipe pipe;
    if (pipe.read_end < 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    companion::run_helper_stdout_reader(app, pipe.read_end, generation, inbox);
    // The reader posts its link edge and the end of output; nothing else reads the inbox.
    while (inbox_receiver.try_recv()) {
    }
  }
  {
    std::lock_guard lock(bridge->link_mutex);
    if (bridge->link.helper_state != "connected") state.SkipWithError("the status lines were not applied");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * static_cast<std::int64_t>(kStatusLine.size()));
  runtime->shutdown();
}
BENCHMARK(BM_StatusLines_ReaderAndDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusLines_RawPipeFloor(benchmark::State& state) {
  std::array<char, 8192> buffer{};
  for (auto _ : state) {
    FilledPipe pipe;
    std::size_t newlines = 0;
    for (;;) {
      const ssize_t n = ::read(pipe.read_end, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) newlines += buffer[static_cast<std::size_t>(i)] == '\n';
    }
    ::close(pipe.read_end);
    if (newlines != static_cast<std::size_t>(kLines)) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(newlines);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * static_cast<std::int64_t>(kStatusLine.size()));
}
BENCHMARK(BM_StatusLines_RawPipeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
