// The headless shell under large input: one 60 MiB call line; a call whose text of 64 MiB is written
// plain, as quotes escaped (`\"`, a 128 MiB line) and as `\u0041` (a 384 MiB line), the line's bound
// counting each as what it decodes to; a line of 400 MiB that the shell refuses for its length, in
// six forms, the main thread free or held by a command meanwhile; 60 MiB lines of `{}`, `[]`, numbers and
// long strings, each timed against one SAX pass of the JSON library over the same bytes and against
// the library's own parse into its value type (the floor of any tree of that type); a call sent
// right after a 1 MB line of `{}`; and a client that writes 200 MB of calls without reading an
// answer until the shell stops reading. Memory figures are the process's resident memory above its
// level before the run (VmHWM, reset through /proc/self/clear_refs), in MiB; the calls are
// answered at once with a small value.
#include "bench/iterations.hpp"
#include "no_sax.hpp"
#include "platform/shell/headless_shell.hpp"
#include "app/shell_services.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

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

// A shell on pipes with "main" open, answering "sink" at once with null; "hold" holds the main
// thread until release().
struct ShellOnPipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  std::unique_ptr<shell::HeadlessShell> shell;
  std::thread loop;
  bool exited = false;
  std::promise<void> holding;
  std::promise<void> released;
  bool released_once = false;

  ShellOnPipes() {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    shell = std::make_unique<shell::HeadlessShell>(in[0], out[1], shell::ShellServices{.base64 = app::core_base64_codec()});
    shell::ShellHandlers handlers;
    handlers.invoke = [this](shell::IpcCall&& call) {
      if (call.command == "hold") {
        holding.set_value();
        released.get_future().wait();
      }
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
    release();
    if (in[1] >= 0) ::close(in[1]);
    drain_until_exit();
    loop.join();
    shell.reset();
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  }
  void release() {
    if (!std::exchange(released_once, true)) released.set_value();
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

// Sends `line` to a fresh shell and counts the program's peak resident memory above its start.
void measure_one_line(benchmark::State& state, const std::string& line) {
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

void BM_OneSixtyMiBLine(benchmark::State& state) {
  const std::string line =
      R"({"call": 1, "window": "main", "cmd": "sink", "args": {"text": ")" + std::string(60u << 20, 'a') + "\"}}\n";
  measure_one_line(state, line);
}
BENCHMARK(BM_OneSixtyMiBLine)->Iterations(palisor::bench::iterations(1))->Unit(benchmark::kMillisecond)->UseRealTime();

// A 64 MiB text of one letter: as written (0), as escaped quotes (1), as \u escapes (2).
void BM_SixtyFourMiBTextEscaped(benchmark::State& state) {
  static const char* const units[] = {"a", R"(\")", R"(\u0041)"};
  const std::string unit = units[state.range(0)];
  std::string line = R"({"call": 1, "window": "main", "cmd": "sink", "args": {"text": ")";
  line.reserve(line.size() + unit.size() * (64u << 20) + 8);
  for (std::size_t i = 0; i < (64u << 20); ++i) line += unit;
  line += "\"}}\n";
  measure_one_line(state, line);
}
BENCHMARK(BM_SixtyFourMiBTextEscaped)->DenseRange(0, 2)->Iterations(palisor::bench::iterations(1))->Unit(benchmark::kMillisecond)->UseRealTime();

struct SeenLine {
  std::chrono::steady_clock::time_point at;
  std::string text;
};

// Reads output lines until one starts with `prefix`; answers it with when it arrived.
SeenLine line_starting(int fd, std::string& pending, std::string_view prefix) {
  char chunk[65536];
  for (;;) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (std::string_view(pending).substr(0, end).starts_with(prefix)) {
        SeenLine seen{std::chrono::steady_clock::now(), pending.substr(0, end)};
        pending.erase(0, end + 1);
        return seen;
      }
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the output ended before the expected line");
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

// One line of about 400 MiB that the shell refuses for its length, in one of these forms: a call's
// text of escaped quotes, of `\u0041`, of `\u0001`, of plain letters; arguments of white space, or
// of short members.
struct RefusedForm {
  const char* name;
  const char* head;
  const char* unit;  // repeated to about 400 MiB
  const char* tail;
};
constexpr const char* kTextHead = R"({"call": 1, "window": "main", "cmd": "sink", "args": {"text": ")";
const RefusedForm kRefusedForms[] = {
    {"quotes", kTextHead, R"(\")", "\"}}\n"},
    {"u0041", kTextHead, R"(\u0041)", "\"}}\n"},
    {"u0001", kTextHead, R"(\u0001)", "\"}}\n"},
    {"letters", kTextHead, "a", "\"}}\n"},
    {"white space", R"({"call": 1, "window": "main", "cmd": "sink", "args":)", " ", "{}}\n"},
    {"short members", R"({"call": 1, "window": "main", "cmd": "sink", "args": {)", R"("a":1,)", "\"a\":1}}\n"},
};

// Writes the line of `form`, about `bytes` long, in pieces of 1 MiB made once.
bool write_form(int fd, const RefusedForm& form, std::size_t bytes) {
  std::string piece;
  while (piece.size() < (1u << 20)) piece += form.unit;
  if (!write_all(fd, form.head)) return false;
  for (std::size_t done = 0; done < bytes; done += piece.size()) {
    if (!write_all(fd, piece)) return false;
  }
  return write_all(fd, form.tail);
}

// The peak resident memory above the start while one line of about 400 MiB of a form is refused,
// with the main thread free to take lines, or held by a command while the line is read (released
// once all of it was written). The call after it must be answered by its command.
void BM_RefusedFourHundredMiBLine(benchmark::State& state) {
  const RefusedForm& form = kRefusedForms[state.range(0)];
  const bool held = state.range(1) != 0;
  state.SetLabel(std::string(form.name) + (held ? ", main thread held" : ", main thread free"));
  for (auto _ : state) {
    ShellOnPipes pipes;
    std::string pending;
    if (held) {
      write_all(pipes.in[1], R"({"call": 0, "window": "main", "cmd": "hold"})" "\n");
      pipes.holding.get_future().wait();
    }
    const long before = status_kib("VmRSS");
    reset_peak();
    std::thread writer([&] { write_form(pipes.in[1], form, 400u << 20); });
    writer.join();  // all of it was read: the shell reads on past a held main thread
    pipes.release();
    const SeenLine refusal = line_starting(pipes.out[0], pending, R"({"reply":1,)");
    state.counters["peak_above_start_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
    state.counters["refused"] = refusal.text.find("its line is longer than 65 MiB") != std::string::npos;
    write_all(pipes.in[1], R"({"call": 2, "window": "main", "cmd": "sink"})" "\n");
    state.counters["next_answered"] =
        line_starting(pipes.out[0], pending, R"({"reply":2,)").text == R"({"reply":2,"ok":null})";
  }
}
BENCHMARK(BM_RefusedFourHundredMiBLine)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Iterations(palisor::bench::iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

using bench::NoSax;

// A call line whose `args` is an array of `element` repeated to about `bytes`.
std::string array_call(int id, const std::string& element, std::size_t bytes) {
  std::string line = R"({"call": )" + std::to_string(id) + R"(, "window": "main", "cmd": "sink", "args": [)";
  line.reserve(bytes + 128);
  while (line.size() < bytes) {
    line += element;
    line += ',';
  }
  line.back() = ']';
  line += "}\n";
  return line;
}

const char* const kShapes[] = {"{}", "[]", "numbers", "long strings"};

std::string shape_element(int shape) {
  switch (shape) {
    case 0: return "{}";
    case 1: return "[]";
    case 2: return "123456789,-0.25e3";
    default: return "\"" + std::string(1u << 20, 's') + "\"";
  }
}

// One 60 MiB line of a shape: the shell's time from the last byte written to its answer, against one
// SAX pass over the same bytes; the peak and what stays resident once the line was answered.
void BM_SixtyMiBLineParse(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(kShapes[shape]);
  const std::string line = array_call(1, shape_element(shape), 60u << 20);
  for (auto _ : state) {
    NoSax sax;
    const auto sax_began = std::chrono::steady_clock::now();
    if (!nlohmann::json::sax_parse(line.begin(), line.end() - 1, &sax)) throw std::runtime_error("not JSON");
    const double sax_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sax_began).count();
    // The floor of any tree of the JSON library's own value type: its parse, and freeing the tree;
    // the better of two runs, so the first touch of fresh memory is not counted against it alone.
    double dom_seconds = 1e300;
    double dom_free_seconds = 1e300;
    for (int run = 0; run < 2; ++run) {
      const auto dom_began = std::chrono::steady_clock::now();
      nlohmann::json tree = nlohmann::json::parse(line.begin(), line.end() - 1);
      const auto dom_built = std::chrono::steady_clock::now();
      tree = nullptr;
      dom_seconds = std::min(dom_seconds, std::chrono::duration<double>(dom_built - dom_began).count());
      dom_free_seconds =
          std::min(dom_free_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - dom_built).count());
      ::malloc_trim(0);
    }

    ShellOnPipes pipes;
    const long before = status_kib("VmRSS");
    reset_peak();
    std::chrono::steady_clock::time_point written;
    std::thread writer([&] {
      write_all(pipes.in[1], line);
      written = std::chrono::steady_clock::now();
    });
    std::string pending;
    const auto answered = line_starting(pipes.out[0], pending, R"({"reply":1,)").at;
    writer.join();
    const double shell_seconds = std::chrono::duration<double>(answered - written).count();
    // Two more calls, one after the other: the loop has been idle (and has trimmed) between them.
    for (int id : {2, 3}) {
      write_all(pipes.in[1], R"({"call": )" + std::to_string(id) + R"(, "window": "main", "cmd": "sink"})" "\n");
      line_starting(pipes.out[0], pending, R"({"reply":)" + std::to_string(id) + ",");
    }
    state.counters["sax_ms"] = sax_seconds * 1e3;
    state.counters["shell_ms"] = shell_seconds * 1e3;
    state.counters["ratio"] = shell_seconds / sax_seconds;
    state.counters["dom_ms"] = dom_seconds * 1e3;
    state.counters["dom_free_ms"] = dom_free_seconds * 1e3;
    state.counters["dom_vs_sax"] = dom_seconds / sax_seconds;
    state.counters["shell_vs_dom"] = shell_seconds / dom_seconds;
    state.counters["peak_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
    state.counters["after_line_MiB"] = static_cast<double>(status_kib("VmRSS") - before) / 1024.0;
    state.SetIterationTime(shell_seconds);
  }
}
BENCHMARK(BM_SixtyMiBLineParse)->DenseRange(0, 3)->Iterations(palisor::bench::iterations(1))->UseManualTime()->Unit(benchmark::kMillisecond);

// A call written right after a 1 MB line of `{}`: both answered, in order; the counters give the
// time from the last byte of both lines to each answer.
void BM_CallAfterOneMBOfEmptyObjects(benchmark::State& state) {
  const std::string text = array_call(1, "{}", 1'000'000) +
                           R"({"call": 2, "window": "main", "cmd": "sink"})" "\n";
  for (auto _ : state) {
    ShellOnPipes pipes;
    std::chrono::steady_clock::time_point written;
    std::thread writer([&] {
      write_all(pipes.in[1], text);
      written = std::chrono::steady_clock::now();
    });
    std::string pending;
    const SeenLine first = line_starting(pipes.out[0], pending, R"({"reply":)");
    const SeenLine second = line_starting(pipes.out[0], pending, R"({"reply":)");
    writer.join();
    state.counters["in_order"] = first.text.starts_with(R"({"reply":1,)") && second.text.starts_with(R"({"reply":2,)");
    state.counters["line_answer_ms"] = std::chrono::duration<double>(first.at - written).count() * 1e3;
    state.counters["call_after_it_ms"] = std::chrono::duration<double>(second.at - written).count() * 1e3;
    state.SetIterationTime(std::chrono::duration<double>(second.at - written).count());
  }
}
BENCHMARK(BM_CallAfterOneMBOfEmptyObjects)->Iterations(palisor::bench::iterations(5))->UseManualTime()->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_TwoHundredMBOfUnreadCalls)->Iterations(palisor::bench::iterations(1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palisor
