// A helper that floods: 2 GiB of valid "l2cap_bundle_chunk" lines (about 4.2 KB each, offsets
// counting up) written into the helper's stdout pipe as fast as a thread can, read by the real
// stdout reader and line dispatcher, with a bundle handler that is slower than the reader (it
// spins 20 µs on every chunk). Reported: the peak resident growth of the process over the run
// and whether every chunk arrived in order; the bound is 64 MiB. A second run writes one line of
// 100 MiB without a line feed: the link ends the moment the line passes the 64 MiB bound (the
// writer then meets a closed pipe); reported are the peak growth while the line came (at most the
// bound and the reader's buffer) and what stays resident after it (nearly nothing: the cut line's
// memory is given back as it passes the bound). A third run is the built program `palisor
// --headless` with a helper beside it that writes a line of 100 MiB without a line feed at every
// start: the pairing start starts it, and the supervisor starts it again after each back-off for
// 30 s (every start's stdout reader a thread of its own, with buffers from a malloc arena of its
// own); reported is what stays resident in the program above its idle resident set 10 s later. A
// fourth run sends one "paired_devices" line of 42 MB with 1.5 million values through the stdout
// reader on a thread of its own, as a helper start has it: the line is refused for the memory its
// values would need, and reported is the resident set before and after it (nothing given back by
// hand in between), and the peak while it was read.
#include "bench/iterations.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "bridge_app.hpp"
#include "bench/program_child.hpp"
#include "bench/phase.hpp"
#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace palisor;

constexpr std::uint64_t kFloodBytes = 2ull * 1024 * 1024 * 1024;

std::string chunk_line(std::uint64_t offset) {
  static const std::string data = [] {
    std::string text = "QUJD";
    while (text.size() < 4096) text += text;
    return text;
  }();
  return R"({"type":"l2cap_bundle_chunk","token":"floodtoken","member_id":"m","offset":)" + std::to_string(offset) +
         R"(,"data":")" + data + "\"}\n";
}

std::size_t status_kib(const char* key, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::string_view(key).size()));
  }
  return 0;
}

// A new helper instance of the bridge, as a spawn makes one: its generation and the pipe that
// stands for its standard output.
struct HelperOutput {
  std::uint64_t generation = 0;
  int read_end = -1;
  int write_end = -1;
};

// None, with the benchmark skipped, when no pipe could be made.
std::optional<HelperOutput> begin_instance(BleBridgeState& bridge, benchmark::State& state) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    state.SkipWithError("pipe failed");
    return std::nullopt;
  }
  std::lock_guard lock(bridge.link_mutex);
  companion::begin_helper_instance(bridge.link);
  return HelperOutput{bridge.link.helper_generation, fds[0], fds[1]};
}

// Gives freed memory back and restarts the peak (VmHWM) at the resident set.
void reset_peak() {
  ::malloc_trim(0);
  (void)static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

void BM_HelperFlood_SlowBridge(benchmark::State& state) {
  bench::BridgeApp world;
  const AppHandle& app = world.app;
  const std::shared_ptr<BleBridgeState>& bridge = world.bridge;
  const std::shared_ptr<Runtime>& runtime = world.runtime;
  auto [inbox, inbox_receiver] = Channel<companion::DriverMessage>::make(ChannelBounds{companion::kDriverInboxItems});
  struct Seen {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> in_order{true};
  };
  auto seen = std::make_shared<Seen>();
  bridge->bundle_channel.handler = [seen](companion::TransferMessage message) {
    const auto* chunk = std::get_if<companion::transfer::Chunk>(&message);
    if (chunk == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (chunk->offset != seen->next.load()) seen->in_order = false;
    seen->next = chunk->offset + 1;
  };
  std::uint64_t lines = 0;
  std::size_t growth_kib = 0;
  for (auto _ : state) {
    const std::optional<HelperOutput> output = begin_instance(*bridge, state);
    if (!output) break;
    reset_peak();
    const std::size_t before = status_kib("VmHWM:");
    std::thread writer([write_end = output->write_end, &lines] {
      std::uint64_t written = 0;
      for (std::uint64_t offset = 0; written < kFloodBytes; ++offset) {
        const std::string line = chunk_line(offset);
        (void)bench::write_all(write_end, line);
        written += line.size();
        ++lines;
      }
      ::close(write_end);
    });
    companion::run_helper_stdout_reader(app, output->read_end, output->generation, inbox);
    writer.join();
    // The last chunks may still be with the handler.
    while (seen->next.load() < lines) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    growth_kib = status_kib("VmHWM:") - before;
    while (inbox_receiver.try_recv()) {
    }
  }
  if (!seen->in_order.load() || seen->next.load() != lines) state.SkipWithError("chunks lost or out of order");
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(kFloodBytes) * state.iterations());
  companion::stop_bundle_worker(*bridge);
  runtime->shutdown();
}
BENCHMARK(BM_HelperFlood_SlowBridge)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(palisor::bench::iterations(1));

void BM_HelperFlood_OneLongLine(benchmark::State& state) {
  constexpr std::size_t kLongLineBytes = 100u * 1024 * 1024;
  // The reader closes its end once the line passes the bound; the writer sees EPIPE, not SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  bench::BridgeApp world;
  const AppHandle& app = world.app;
  const std::shared_ptr<BleBridgeState>& bridge = world.bridge;
  auto [inbox, inbox_receiver] = Channel<companion::DriverMessage>::make(ChannelBounds{companion::kDriverInboxItems});
  std::size_t growth_kib = 0;
  std::size_t kept_kib = 0;
  for (auto _ : state) {
    const std::optional<HelperOutput> output = begin_instance(*bridge, state);
    if (!output) break;
    reset_peak();
    const std::size_t before_hwm = status_kib("VmHWM:");
    const std::size_t before_rss = status_kib("VmRSS:");
    std::thread writer([write_end = output->write_end] {
      const std::string piece(64 * 1024, 'x');
      for (std::size_t written = 0; written < kLongLineBytes && bench::write_all(write_end, piece);
           written += piece.size()) {
      }
      ::close(write_end);
    });
    companion::run_helper_stdout_reader(app, output->read_end, output->generation, inbox);
    writer.join();
    growth_kib = status_kib("VmHWM:") - before_hwm;
    const std::size_t rss = status_kib("VmRSS:");
    kept_kib = rss > before_rss ? rss - before_rss : 0;
    while (inbox_receiver.try_recv()) {
    }
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["kept_rss_MiB"] = static_cast<double>(kept_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(kLongLineBytes) * state.iterations());
  companion::stop_bundle_worker(*bridge);
  world.runtime->shutdown();
}
BENCHMARK(BM_HelperFlood_OneLongLine)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(palisor::bench::iterations(1));

void BM_HelperFlood_LongLineEveryStartInProgram(benchmark::State& state) {
  using namespace std::chrono_literals;
  namespace stdfs = std::filesystem;
  // The program looks for its helper beside itself: a link to the built program in a folder of
  // its own (a copy where no link can be made), with the helper script beside it. Once the file
  // "calm" exists the helpers it starts write nothing.
  const stdfs::path root = bench::program_path().parent_path() / ("long-line-bench-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  stdfs::create_directories(root / "bin");
  const stdfs::path program = root / "bin" / "palisor";
  std::error_code linked;
  stdfs::create_hard_link(bench::program_path(), program, linked);
  if (linked) stdfs::copy_file(bench::program_path(), program);
  const stdfs::path helper = root / "bin" / "palisor-ble-helper";
  const stdfs::path calm = root / "calm";
  std::ofstream(helper) << "#!/bin/sh\n[ -e '" << calm.string()
                        << "' ] || head -c 104857600 /dev/zero | tr '\\0' x\nexec sleep 300\n";
  stdfs::permissions(helper, stdfs::perms::owner_all);
  bench::PrivateSecretService secrets(root);
  const auto env = bench::environment_with(
      {{"XDG_DATA_HOME", (root / "data").string()}, {"XDG_STATE_HOME", (root / "state").string()}});
  std::size_t idle_kib = 0;
  std::size_t peak_kib = 0;
  std::size_t after_kib = 0;
  for (auto _ : state) {
    bench::Child palisor({program.string(), "--headless"}, env);
    if (palisor.line_starting(R"({"window_created":"main")").empty()) {
      state.SkipWithError("no main window");
      break;
    }
    std::thread drain([out = palisor.out] {
      char chunk[4096];
      while (::read(out, chunk, sizeof chunk) > 0) {
      }
    });
    const std::string pid = std::to_string(palisor.pid);
    std::this_thread::sleep_for(1s);
    idle_kib = status_kib("VmRSS:", pid);
    (void)static_cast<bool>(std::ofstream("/proc/" + pid + "/clear_refs") << "5");
    bench::phase("helpers writing 100 MiB lines for 30 s");
    // The pairing start starts the helper; the supervisor starts it again after each back-off.
    (void)bench::write_all(palisor.in,
                           R"({"call":1,"window":"main","cmd":"companion_start_pairing","args":{}})" "\n");
    std::this_thread::sleep_for(30s);
    std::ofstream(calm.string()) << "\n";
    bench::phase("10 s after the last long line");
    std::this_thread::sleep_for(10s);
    after_kib = status_kib("VmRSS:", pid);
    peak_kib = status_kib("VmHWM:", pid);
    rusage usage{};
    (void)palisor.finish(usage);
    drain.join();
  }
  stdfs::remove_all(root);
  const auto above_idle = [&](std::size_t kib) {
    return static_cast<double>(kib > idle_kib ? kib - idle_kib : 0) / 1024.0;
  };
  state.counters["idle_MiB"] = static_cast<double>(idle_kib) / 1024.0;
  state.counters["peak_above_idle_MiB"] = above_idle(peak_kib);
  state.counters["kept_above_idle_MiB"] = above_idle(after_kib);
  state.counters["within_64MiB"] = above_idle(after_kib) <= 64.0 ? 1 : 0;
}
BENCHMARK(BM_HelperFlood_LongLineEveryStartInProgram)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(palisor::bench::iterations(1));

void BM_HelperFlood_RefusedLargeLine(benchmark::State& state) {
  constexpr std::size_t kValues = 1'500'000;
  constexpr int kStarts = 8;
  // 1.5 million strings of 25 characters (each past the string object's own room): 42 MB.
  std::string line = R"({"type":"paired_devices","devices":[)";
  line.reserve(kValues * 28 + 64);
  for (std::size_t i = 0; i < kValues; ++i) {
    if (i > 0) line += ',';
    line += fmt::format("\"device-{:018}\"", i);
  }
  line += "]}\n";
  bench::BridgeApp world;
  const AppHandle& app = world.app;
  const std::shared_ptr<BleBridgeState>& bridge = world.bridge;
  auto [inbox, inbox_receiver] = Channel<companion::DriverMessage>::make(ChannelBounds{companion::kDriverInboxItems});
  std::size_t before_kib = 0;
  std::size_t after_kib = 0;
  std::size_t peak_kib = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(bridge->link_mutex);
      bridge->link.helper_state = "unknown";
    }
    reset_peak();
    before_kib = status_kib("VmRSS:");
    for (int start = 0; start < kStarts; ++start) {
      const std::optional<HelperOutput> output = begin_instance(*bridge, state);
      if (!output) break;
      // The helper writes the line, then a status line, and lives on: its reader waits for more.
      std::thread writer([write_end = output->write_end, &line] {
        (void)bench::write_all(write_end, line);
        (void)bench::write_all(write_end, R"({"type":"status","state":"idle"})" "\n");
      });
      // The reader of a helper start is a thread of its own, with the malloc arena that gives it.
      std::thread reader([&] { companion::run_helper_stdout_reader(app, output->read_end, output->generation, inbox); });
      writer.join();
      // Read to the status line: the line before it has been handled.
      for (;;) {
        {
          std::lock_guard lock(bridge->link_mutex);
          if (bridge->link.helper_state == "idle") break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      after_kib = status_kib("VmRSS:");
      {
        std::lock_guard lock(bridge->link_mutex);
        bridge->link.helper_state = "unknown";
      }
      ::close(output->write_end);
      reader.join();
      while (inbox_receiver.try_recv()) {
      }
    }
    peak_kib = status_kib("VmHWM:");
  }
  {
    std::lock_guard lock(bridge->paired_devices_mutex);
    if (!bridge->paired_devices.empty()) state.SkipWithError("the line was not refused");
  }
  state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["rss_before_MiB"] = static_cast<double>(before_kib) / 1024.0;
  state.counters["rss_after_MiB"] = static_cast<double>(after_kib) / 1024.0;
  state.counters["kept_rss_MiB"] =
      static_cast<double>(after_kib > before_kib ? after_kib - before_kib : 0) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_kib - before_kib) / 1024.0;
  companion::stop_bundle_worker(*bridge);
  world.runtime->shutdown();
}
BENCHMARK(BM_HelperFlood_RefusedLargeLine)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(palisor::bench::iterations(1));

}  // namespace
