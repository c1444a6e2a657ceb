// Start-up of the built program `palisor --headless`: the time from starting the process to the
// line that announces the main window, on empty data folders (both databases made) and on an
// existing database holding 10,000 sessions. The table's CPU column is this benchmark process's
// own; the program's CPU time (user and system, from its start to its exit) is the counter
// program_cpu_ms and its peak resident memory program_peak_rss_MiB, both per start.
// The program keeps its key in a Secret Service: when none is reachable, the benchmark runs a
// private session bus with an unlocked gnome-keyring of its own for its whole run.
#include "bench/phase.hpp"
#include "db/custody.hpp"
#include "platform/credentials/secret_service_store.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

constexpr int kSessions = 10'000;
constexpr const char* kMainWindowPrefix = R"({"window_created":"main")";

stdfs::path program_path() {
  return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop" / "palisor";
}

// A child process with pipes on its standard input and output; standard error is dropped.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  Child(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = argv_text, env = env_text;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in = in_pipe[1];
    out = out_pipe[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv_text[0]);
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  // Reads output until a line starts with `prefix`; answers the line (empty at the end of output).
  std::string line_starting(std::string_view prefix) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
        if (std::string_view(buffer).substr(0, end).starts_with(prefix)) return buffer.substr(0, end);
      }
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Ends the input, lets the program finish and answers its exit code; `usage` receives the
  // resources the program used over its whole run.
  int finish(rusage& usage) {
    ::close(in);
    in = -1;
    char chunk[4096];
    while (::read(out, chunk, sizeof chunk) > 0) {
    }
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : changes) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// The benchmark's world: a temporary root, the Secret Service, a fresh data folder and an existing
// one with 10,000 sessions. Built once, on first use.
class World {
 public:
  static World& get() {
    static World world;
    return world;
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  struct Start {
    double seconds;      // from starting the process to the main window's line
    double cpu_seconds;  // the program's own user and system time, start to exit
    double peak_rss_mib;
  };

  // Starts the program on `data_home`, lets it end at the end of its input and answers the start.
  Start start_once(const stdfs::path& data_home) {
    const auto env = environment_with({{"XDG_DATA_HOME", data_home.string()}, {"XDG_STATE_HOME", (root_ / "state").string()}});
    const auto began = std::chrono::steady_clock::now();
    Child program({program_path().string(), "--headless"}, env);
    const std::string line = program.line_starting(kMainWindowPrefix);
    const auto announced = std::chrono::steady_clock::now();
    if (line.empty()) throw std::runtime_error("the program did not announce its main window");
    rusage usage{};
    if (program.finish(usage) != 0) throw std::runtime_error("the program did not end cleanly");
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return Start{std::chrono::duration<double>(announced - began).count(),
                 seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime),
                 static_cast<double>(usage.ru_maxrss) / 1024.0};  // ru_maxrss is in KiB
  }

  stdfs::path fresh_home() const { return root_ / "fresh"; }
  stdfs::path existing_home() const { return root_ / "existing"; }

 private:
  World() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (!stdfs::exists(program_path())) throw std::runtime_error("build the program first: " + program_path().string());
    if (!secret_service_reachable()) {
      palisor::bench::phase("starting a private Secret Service");
      start_private_secret_service();
    }
    // The existing data folder: made by one start, then filled with sessions under the stored key.
    palisor::bench::phase("making the existing data folder with one start of the program");
    start_once(existing_home());
    palisor::bench::phase(fmt::format("adding {} sessions to its database", kSessions));
    fill_sessions(existing_home() / "com.palisor.app" / "palisor.db");
    palisor::bench::phase("measuring the starts");
  }
  ~World() {
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      ::waitpid(bus_, nullptr, 0);
    }
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  static bool secret_service_reachable() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && *bus != '\0' &&
           std::system("secret-tool search service com.palisor.app >/dev/null 2>&1") == 0;
  }

  // A session bus of our own, with a gnome-keyring unlocked by a random password, for this run.
  void start_private_secret_service() {
    stdfs::create_directories(root_ / "keyring");
    stdfs::create_directories(root_ / "run");
    stdfs::permissions(root_ / "run", stdfs::perms::owner_all, stdfs::perm_options::replace);
    Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, environment_with({}));
    std::string address = bus.line_starting("unix:");
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
    bus_ = std::exchange(bus.pid, -1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::array<unsigned char, 16> random{};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(random.data()), random.size());
    std::string password;
    for (unsigned char byte : random) password += fmt::format("{:02x}", byte);
    const stdfs::path password_file = root_ / "run" / "password";  // in the owner-only folder
    std::ofstream(password_file) << password << "\n";
    const std::string command = fmt::format(
        "XDG_DATA_HOME='{}' XDG_RUNTIME_DIR='{}' gnome-keyring-daemon --unlock --components=secrets <'{}' "
        ">/dev/null 2>&1",
        (root_ / "keyring").string(), (root_ / "run").string(), password_file.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("gnome-keyring-daemon did not start");
  }

  // Adds one student and kSessions sessions to the database, keyed with the key in the store.
  static void fill_sessions(const stdfs::path& database) {
    palisor::credentials::SecretServiceStore store;
    auto hex = store.get("com.palisor.app", "database-key");
    if (!hex || !*hex || (*hex)->size() != 64) throw std::runtime_error("no database key in the Secret Service");
    std::array<std::uint8_t, palisor::db::DatabaseKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::stoi((*hex)->substr(2 * i, 2), nullptr, 16));
    }
    auto db = palisor::db::open_keyed_connection(database, palisor::db::OpenMode::Existing,
                                                 palisor::db::KeySource::raw(palisor::db::DatabaseKey(bytes)));
    if (!db) throw std::runtime_error(palisor::db::open_error_message(db.error()));
    const std::string sql = fmt::format(
        "BEGIN; INSERT INTO students (id, name) VALUES ('st1', 'Ada');"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
        "INSERT INTO sessions (id, student_id, student_name, date, method, behaviors, data, session_notes) "
        "SELECT 'session-' || x, 'st1', 'Ada', date('2024-01-01', '+' || (x % 365) || ' days'), 'ABC', "
        "'[\"hitting\",\"leaving seat\"]', '{{\"events\":\"' || hex(randomblob(200)) || '\"}}', "
        "'notes ' || hex(randomblob(40)) FROM c; COMMIT;",
        kSessions);
    if (!db->execute_batch(sql)) throw std::runtime_error("cannot fill the sessions");
  }

  stdfs::path root_;
  pid_t bus_ = -1;
};

// Times the start and adds the program's own figures as averages per start.
void measure(benchmark::State& state, const World::Start& start, double& cpu_total, double& rss_total) {
  state.SetIterationTime(start.seconds);
  cpu_total += start.cpu_seconds;
  rss_total += start.peak_rss_mib;
}

void report(benchmark::State& state, double cpu_total, double rss_total) {
  state.counters["program_cpu_ms"] = benchmark::Counter(cpu_total * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["program_peak_rss_MiB"] = benchmark::Counter(rss_total, benchmark::Counter::kAvgIterations);
}

void BM_StartupNewDatabase(benchmark::State& state) {
  World& world = World::get();
  double cpu_total = 0, rss_total = 0;
  for (auto _ : state) {
    std::error_code ignored;
    stdfs::remove_all(world.fresh_home(), ignored);
    measure(state, world.start_once(world.fresh_home()), cpu_total, rss_total);
  }
  report(state, cpu_total, rss_total);
}
BENCHMARK(BM_StartupNewDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StartupExisting10000Sessions(benchmark::State& state) {
  World& world = World::get();
  double cpu_total = 0, rss_total = 0;
  for (auto _ : state) measure(state, world.start_once(world.existing_home()), cpu_total, rss_total);
  report(state, cpu_total, rss_total);
}
BENCHMARK(BM_StartupExisting10000Sessions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
