// 100,000 cheap calls (get_setting) piped through the built program `palisor --headless`, against a
// floor: one thread that reads a line, parses it, reads the same setting from the same database with
// the same statement, and writes one answer line with one write. A writer thread sends every call
// while the benchmark reads the answers; the time runs from the first call written to the last
// answer read. Counters: microseconds per call for each, and their ratio (best of three runs each).
#include "bench/iterations.hpp"
#include "bench/program_child.hpp"
#include "core/json.hpp"
#include "db/custody.hpp"
#include "db/settings.hpp"
#include "platform/credentials/secret_service_store.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using palisor::bench::Child;
using palisor::bench::write_all;

constexpr int kCalls = 100'000;

std::string call_line(int id) {
  return R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":"get_setting","args":{"key":"theme"}})" "\n";
}

// Sends every call from a thread of its own and counts answer lines on `out`; answers the seconds
// from the start of the writing to the last answer.
double time_calls(int in, int out) {
  std::string calls;
  for (int i = 1; i <= kCalls; ++i) calls += call_line(i);
  const auto began = std::chrono::steady_clock::now();
  std::thread writer([&] { write_all(in, calls); });
  int answers = 0;
  char chunk[65536];
  while (answers < kCalls) {
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n <= 0) break;
    answers += static_cast<int>(std::count(chunk, chunk + n, '\n'));
  }
  const auto ended = std::chrono::steady_clock::now();
  writer.join();
  if (answers < kCalls) throw std::runtime_error("the answers stopped before the last call");
  return std::chrono::duration<double>(ended - began).count();
}

// The floor: single thread, buffered reads, one parse, one cached SELECT and one write per call.
[[noreturn]] void floor_loop(palisor::db::Connection& connection) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) ::_exit(0);
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      const palisor::Json line = palisor::Json::parse(std::string_view(buffer).substr(start, end - start));
      auto value = palisor::db::setting_get(connection, line["args"]["key"].get_ref<const std::string&>());
      palisor::Json answer = palisor::Json::object();
      answer["reply"] = line["call"];
      answer["ok"] = value && *value ? **value : palisor::Json(nullptr);
      const std::string text = palisor::write_json(answer) + "\n";
      write_all(STDOUT_FILENO, text);
    }
    buffer.erase(0, start);
  }
}

class World {
 public:
  static World& get() {
    static World world;
    return world;
  }

  double program_seconds() {
    Child program({palisor::bench::program_path().string(), "--headless"}, env());
    if (program.line_starting(R"({"window_created":"main")").empty()) throw std::runtime_error("no main window");
    const double seconds = time_calls(program.in, program.out);
    rusage usage{};
    if (program.finish(usage) != 0) throw std::runtime_error("the program did not end cleanly");
    return seconds;
  }

  double floor_seconds() {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in_pipe[0], STDIN_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);  // no exec closes them
      auto connection = palisor::db::open_keyed_connection(database(), palisor::db::OpenMode::Existing,
                                                           palisor::db::KeySource::raw(key()));
      if (!connection) ::_exit(1);
      floor_loop(*connection);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    const double seconds = time_calls(in_pipe[1], out_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::waitpid(pid, nullptr, 0);
    return seconds;
  }

 private:
  World() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    secret_service_ = std::make_unique<palisor::bench::PrivateSecretService>(root_);
    palisor::bench::phase("making the database with one start of the program and one setting");
    Child program({palisor::bench::program_path().string(), "--headless"}, env());
    write_all(program.in, R"({"call":0,"window":"main","cmd":"set_setting","args":{"key":"theme","value":"dark"}})" "\n");
    if (program.line_starting(R"({"reply":0,"ok")").empty()) throw std::runtime_error("the setting was not stored");
    rusage usage{};
    program.finish(usage);
    key_hex_ = read_key_hex();
    palisor::bench::phase("measuring");
  }
  ~World() {
    secret_service_.reset();
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  std::vector<std::string> env() const {
    return palisor::bench::environment_with(
        {{"XDG_DATA_HOME", (root_ / "data").string()}, {"XDG_STATE_HOME", (root_ / "state").string()}});
  }
  stdfs::path database() const { return root_ / "data" / "com.palisor.app" / "palisor.db"; }

  static std::string read_key_hex() {
    palisor::credentials::SecretServiceStore store;
    auto hex = store.get("com.palisor.app", "database-key");
    if (!hex || !*hex || (*hex)->size() != 64) throw std::runtime_error("no database key in the Secret Service");
    return **hex;
  }
  palisor::db::DatabaseKey key() const {
    std::array<std::uint8_t, palisor::db::DatabaseKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::stoi(key_hex_.substr(2 * i, 2), nullptr, 16));
    }
    return palisor::db::DatabaseKey(bytes);
  }

  stdfs::path root_;
  std::unique_ptr<palisor::bench::PrivateSecretService> secret_service_;
  std::string key_hex_;
};

void BM_HundredThousandGetSettingCalls(benchmark::State& state) {
  World& world = World::get();
  for (auto _ : state) {
    double floor = 1e9, program = 1e9;
    for (int run = 0; run < 3; ++run) {
      floor = std::min(floor, world.floor_seconds());
      program = std::min(program, world.program_seconds());
    }
    state.SetIterationTime(program);
    state.counters["program_us_per_call"] = program * 1e6 / kCalls;
    state.counters["floor_us_per_call"] = floor * 1e6 / kCalls;
    state.counters["ratio"] = program / floor;
  }
}
BENCHMARK(BM_HundredThousandGetSettingCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(1));

}  // namespace
