// Eight figure exports sent together to the built program `palisor --headless`, each a PDF of a
// 2,000 pt page under three translucent turbulence layers, while get_setting and list_snapshots
// calls are sent once a second. Counters: the program's own peak (VmHWM of the palisor process,
// not of its drawing children) above its resident set when idle, and the longest wait for a
// get_setting and for a list_snapshots answer while the exports run.
#include "bench/iterations.hpp"
#include "bench/program_child.hpp"
#include "core/json.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using palisor::bench::Child;
using palisor::bench::write_all;

// Exports take the call numbers from 100 up, 100 to 107 for eight. The two idle calls use 1 and 2
// and the probes count from 1000, so no two calls of one run share a number.
constexpr int kExports = 8;

// Looks for a line such as "VmHWM:   123456 kB"; std::stoull skips the leading blanks and stops at
// the unit, giving 123456. A process that has gone has no file to read, so the loop never runs and
// this throws.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " for the program");
}

// Each filter region is the rectangle's whole bounding box, so every layer is page-sized. The
// frequencies are 0.02, 0.03 and 0.04, built by appending one digit to "0.0".
std::string turbulence_page() {
  std::string body;
  for (int layer = 1; layer <= 3; ++layer) {
    const std::string id = "t" + std::to_string(layer);
    body += "<filter id=\"" + id + "\" x=\"0\" y=\"0\" width=\"1\" height=\"1\"><feTurbulence type=\"fractalNoise\" "
            "baseFrequency=\"0.0" + std::to_string(layer + 1) + "\" numOctaves=\"3\" seed=\"" + std::to_string(layer) +
            "\"/></filter><rect width=\"2000\" height=\"2000\" opacity=\"0.4\" filter=\"url(#" + id + ")\"/>";
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2000pt\" height=\"2000pt\">" + body + "</svg>";
}

// Reads the program's output, keeping only the start of each line, and notes when each reply came.
class Replies {
 public:
  explicit Replies(int out) : out_(out), reader_([this] { read(); }) {}
  // The join returns only once read() has met the end of the output or a read error, so the
  // program must be finished before this object goes.
  ~Replies() { reader_.join(); }

  // Waits for the reply to `call`; answers when it came and the start of its line.
  std::pair<Clock::time_point, std::string> wait(int call) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return replies_.contains(call) || ended_; });
    if (!replies_.contains(call)) throw std::runtime_error("the output ended before reply " + std::to_string(call));
    // Returns a copy and leaves the entry in the map, so several threads may wait for one call,
    // and again later.
    return replies_[call];
  }

 private:
  void read() {
    std::string start;
    bool in_line = false;
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      // A line may span several reads, so `start` and `in_line` live outside the chunk loop. Past
      // 300 characters the rest of a line is read but dropped, which keeps long replies out of
      // this process's memory.
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] == '\n') {
          note(start);
          start.clear();
          in_line = false;
        } else if (!in_line || start.size() < 300) {
          in_line = true;
          start.push_back(chunk[i]);
        }
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void note(const std::string& line) {
    constexpr std::string_view kReply = "{\"reply\":";
    if (!line.starts_with(kReply)) return;
    const int call = std::stoi(line.substr(kReply.size()));
    std::lock_guard lock(mutex_);
    // The time is taken once the newline has arrived, so it covers the transfer of the whole
    // reply.
    replies_[call] = {Clock::now(), line};
    changed_.notify_all();
  }

  int out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::pair<Clock::time_point, std::string>> replies_;
  bool ended_ = false;
  // Declared last because members are built in order: the thread uses the mutex, the map and
  // `ended_` as soon as it starts.
  std::thread reader_;
};

void BM_EightTurbulencePdfsTogether(benchmark::State& state) {
  std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const stdfs::path root = pattern;
  palisor::bench::PrivateSecretService secrets(root);
  const auto env = palisor::bench::environment_with(
      {{"XDG_DATA_HOME", (root / "data").string()}, {"XDG_STATE_HOME", (root / "state").string()}});
  const std::string svg = turbulence_page();
  for (auto _ : state) {
    // A new process for each iteration, because VmHWM is a high-water mark over the process's
    // whole life.
    Child program({palisor::bench::program_path().string(), "--headless"}, env);
    if (program.line_starting(R"({"window_created":"main")").empty()) throw std::runtime_error("no main window");
    Replies replies(program.out);
    auto call = [&](int id, const std::string& cmd, const std::string& args) {
      // Taken before the write, so time spent blocked on a full pipe counts as waiting.
      const auto sent = Clock::now();
      write_all(program.in, "{\"call\":" + std::to_string(id) + ",\"window\":\"main\",\"cmd\":\"" + cmd +
                                "\",\"args\":" + args + "}\n");
      return sent;
    };
    auto seconds_to = [&](int id, Clock::time_point sent) {
      return std::chrono::duration<double>(replies.wait(id).first - sent).count();
    };
    // Idle: the database open, one call of each kind answered.
    seconds_to(1, call(1, "get_setting", R"({"key":"theme"})"));
    seconds_to(2, call(2, "list_snapshots", "{}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t idle_kib = status_kib(program.pid, "VmRSS");
    const std::uint64_t idle_hwm_kib = status_kib(program.pid, "VmHWM");

    palisor::bench::phase("eight exports sent together");
    // All requests are built before the clock starts and go out in one write. Json's dump quotes
    // and escapes the SVG, keeping each request on a single line.
    std::string exports;
    for (int i = 0; i < kExports; ++i) {
      exports += "{\"call\":" + std::to_string(100 + i) +
                 ",\"window\":\"main\",\"cmd\":\"export_figure\",\"args\":{\"svg\":" + palisor::Json(svg).dump() +
                 ",\"format\":\"pdf\",\"widthPt\":2000,\"heightPt\":2000}}\n";
    }
    const auto began = Clock::now();
    write_all(program.in, exports);
    double worst_setting = 0, worst_snapshots = 0;
    int probe = 1000;
    std::atomic<int> answered{0};
    // Waits in call order, so `answered` may lag behind replies that come out of order, but it
    // reaches kExports only when all are in.
    std::thread counter([&] {
      for (int i = 0; i < kExports; ++i) {
        replies.wait(100 + i);
        answered.fetch_add(1);
      }
    });
    // The probes run one after the other: the second is sent only after the first is answered, and
    // the pause follows both.
    while (answered.load() < kExports) {
      const int setting_id = probe++, snapshots_id = probe++;
      worst_setting = std::max(worst_setting, seconds_to(setting_id, call(setting_id, "get_setting", R"({"key":"theme"})")));
      worst_snapshots = std::max(worst_snapshots, seconds_to(snapshots_id, call(snapshots_id, "list_snapshots", "{}")));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    counter.join();
    const double all_seconds = std::chrono::duration<double>(replies.wait(100 + kExports - 1).first - began).count();
    // Read while the process still runs, before finish() below.
    const std::uint64_t peak_kib = status_kib(program.pid, "VmHWM");
    int drawn = 0;
    std::string refusal;
    for (int i = 0; i < kExports; ++i) {
      // The reference keeps the returned temporary pair alive until the end of the loop body.
      const std::string& line = replies.wait(100 + i).second;
      if (line.find("\"ok\":[") != std::string::npos) {
        ++drawn;
      } else {
        refusal = line;
      }
    }
    rusage usage{};
    program.finish(usage);
    if (!refusal.empty()) state.SetLabel(refusal.substr(0, 200));
    // The min stops the unsigned subtraction from wrapping if the peak reads below idle. For
    // example, idle 200,000 and peak 1,200,000 KiB give 1,024,000,000 bytes, shown as 1024 MB and
    // within 1 GiB.
    const double above_idle = static_cast<double>(peak_kib - std::min(peak_kib, idle_kib)) * 1024.0;
    state.counters["peak_MB_above_idle"] = above_idle / 1e6;
    state.counters["idle_MB"] = static_cast<double>(idle_kib) * 1024.0 / 1e6;
    state.counters["peak_before_exports_MB"] = static_cast<double>(idle_hwm_kib) * 1024.0 / 1e6;
    state.counters["within_1GiB"] = above_idle <= 1073741824.0 ? 1 : 0;
    state.counters["get_setting_worst_s"] = worst_setting;
    state.counters["list_snapshots_worst_s"] = worst_snapshots;
    state.counters["exports_drawn"] = drawn;
    state.counters["all_exports_s"] = all_seconds;
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing after the measurements are done.
  stdfs::remove_all(root, ignored);
}
BENCHMARK(BM_EightTurbulencePdfsTogether)->Unit(benchmark::kSecond)->Iterations(palisor::bench::iterations(1));

}  // namespace
