// The headless shell's memory under two kinds of input: one 60 MiB call line, and a client that
// writes 200 MB of calls without reading an answer until the shell stops reading. Each run prints
// the process's peak resident memory above its level before the run (VmHWM, reset through
// /proc/self/clear_refs), in MiB; the calls are answered at once with a small value.
#include "platform/shell/headless_shell.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace palisor {
namespace {

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Resets the peak to the current resident size (Linux: "5" clears VmHWM).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A shell on pipes with "main" open, answering "sink" at once with null.
struct ShellOnPipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> shell;
  std::thread loop;
  bool exited = false;

  ShellOnPipes() {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    shell = std::make_unique<shell::HeadlessShell>(in[0], out[1]);
    shell::ShellHandlers handlers;
    handlers.invoke = [](shell::IpcCall&& call) {
      call.reply(shell::CallAnswer{true, nullptr});
      return true;
    };
    shell->set_handlers(std::move(handlers));
    shell::WindowSpec window;
    window.label = "main";
    (void)shell->create_window(window);
    loop = std::thread([this] { shell->run_event_loop(); });
  }
  ~ShellOnPipes() {
    if (in[1] >= 0) ::close(in[1]);
    drain_until_exit();
    loop.join();
    shell.reset();
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  }
  void close_input() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Reads the output until the exit line has passed.
  void drain_until_exit() {
    if (exited) return;
    exited = true;
    std::string tail;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) return;
      tail.append(chunk, static_cast<std::size_t>(n));
      if (tail.find("{\"exit\":") != std::string::npos) return;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  }
};

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void BM_OneSixtyMiBLine(benchmark::State& state) {
  const std::string line =
      R"({"call": 1, "window": "main", "cmd": "sink", "args": {"text": ")" + std::string(60u << 20, 'a') + "\"}}\n";
  for (auto _ : state) {
    ShellOnPipes pipes;
    const long before = status_kib("VmRSS");
    reset_peak();
    std::thread writer([&] {
      write_all(pipes.in[1], line);
      pipes.close_input();
    });
    pipes.drain_until_exit();
    writer.join();
    state.counters["peak_above_start_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
    state.counters["line_MiB"] = static_cast<double>(line.size()) / (1u << 20);
  }
}
BENCHMARK(BM_OneSixtyMiBLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoHundredMBOfUnreadCalls(benchmark::State& state) {
  constexpr std::size_t kTotal = 200'000'000;
  std::string line = R"({"call": 1, "window": "main", "cmd": "sink", "args": {"fill": ")" + std::string(900, 'x') +
                     "\"}}\n";
  for (auto _ : state) {
    ShellOnPipes pipes;
    const long before = status_kib("VmRSS");
    reset_peak();
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
      while (written.load() < kTotal) {
        if (!write_all(pipes.in[1], line)) break;
        written += line.size();
      }
      pipes.close_input();
    });
    // Nothing is read until the writer has made no progress for half a second: the shell has
    // stopped reading because its answers are not taken.
    std::size_t seen = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::size_t now = written.load();
      if (now == seen || now >= kTotal) break;
      seen = now;
    }
    const double stalled_peak = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
    state.counters["written_before_stall_MB"] = static_cast<double>(written.load()) / 1e6;
    state.counters["peak_unread_MiB"] = stalled_peak;
    pipes.drain_until_exit();  // now the client reads, and the rest of the 200 MB goes through
    writer.join();
    state.counters["peak_whole_run_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
    state.counters["written_MB"] = static_cast<double>(written.load()) / 1e6;
  }
}
BENCHMARK(BM_TwoHundredMBOfUnreadCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palisor
