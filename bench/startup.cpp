// Start-up of the built program `palisor --headless`: the time from starting the process to the
// line that announces the main window, on empty data folders (both databases made) and on an
// existing database holding 10,000 sessions. The table's CPU column is this benchmark process's
// own; the program's CPU time (user and system, from its start to its exit) is the counter
// program_cpu_ms, its peak resident memory program_peak_rss_MiB and the shared objects it has
// mapped when it announces the main window program_libraries, all per start.
// The start on the existing database is set against its floor, what no start can do without,
// measured between its starts in the same run: a fresh process that looks the key up in the
// Secret Service (secret-tool: it starts, links libsecret and asks the service over D-Bus, as the
// program does) and a raw-key open of the database with that key. Its counters floor_ms (per
// start) and x_floor (the starts' time over the floors'); the floor alone is its own row.
// The start on that data folder with 0 and with 10 temporary copies that killed backups left
// (each a copy of the database with its journal, recorded in the data folder) measures the
// set-up step's sweep of them; the copies are planted before each start, outside its time.
// The exit's end is measured from quit_app on: to the exit line and on to the end of the process,
// for the program and for the tests' program whose pool jobs never see the stop.
// The program keeps its key in a Secret Service: when none is reachable, the benchmark runs a
// private session bus with an unlocked gnome-keyring of its own for its whole run.
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "backup/copy_records.hpp"
#include "bench/program_child.hpp"
#include "db/custody.hpp"
#include "db/database_key.hpp"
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
#include <functional>
#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr int kSessions = 10'000;
constexpr const char* kMainWindowPrefix = R"({"window_created":"main")";

using palisor::bench::Child;
using palisor::bench::environment_with;
using palisor::bench::program_path;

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
    double libraries;    // shared objects mapped at the main window's line
  };

  // Starts the program on `data_home`, lets it end at the end of its input and answers the start.
  Start start_once(const stdfs::path& data_home) {
    const auto env = environment_with({{"XDG_DATA_HOME", data_home.string()}, {"XDG_STATE_HOME", (root_ / "state").string()}});
    const auto began = std::chrono::steady_clock::now();
    Child program({program_path().string(), "--headless"}, env);
    const std::string line = program.line_starting(kMainWindowPrefix);
    const auto announced = std::chrono::steady_clock::now();
    if (line.empty()) throw std::runtime_error("the program did not announce its main window");
    const double libraries = static_cast<double>(mapped_libraries(program.pid));
    rusage usage{};
    if (program.finish(usage) != 0) throw std::runtime_error("the program did not end cleanly");
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return Start{std::chrono::duration<double>(announced - began).count(),
                 seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime),
                 static_cast<double>(usage.ru_maxrss) / 1024.0,  // ru_maxrss is in KiB
                 libraries};
  }

  // From quit_app to the exit line, and from the exit line to the end of the process.
  struct End {
    double exit_line_seconds;
    double end_seconds;
  };

  // Starts `program` on `data_home` (with `extra` in its environment), waits for the main
  // window's line and then for a line starting with `ready` (none: nothing more), sends quit_app
  // and answers how long the exit line and the process's end took.
  End end_once(const stdfs::path& program, const stdfs::path& data_home,
               const std::vector<std::pair<std::string, std::string>>& extra, std::string_view ready) {
    std::vector<std::pair<std::string, std::string>> changes = {{"XDG_DATA_HOME", data_home.string()},
                                                                {"XDG_STATE_HOME", (root_ / "state").string()}};
    changes.insert(changes.end(), extra.begin(), extra.end());
    Child child({program.string(), "--headless"}, environment_with(changes));
    if (child.line_starting(kMainWindowPrefix).empty()) throw std::runtime_error("the program did not announce its main window");
    if (!ready.empty() && child.line_starting(ready).empty()) throw std::runtime_error(fmt::format("no line {}", ready));
    const auto asked = std::chrono::steady_clock::now();
    if (!palisor::bench::write_all(child.in, R"({"call":1,"window":"main","cmd":"quit_app","args":{"install":false}})"
                                             "\n")) {
      throw std::runtime_error("the program closed its input before quit_app");
    }
    if (child.line_starting(R"({"exit":)").empty()) throw std::runtime_error("the program wrote no exit line");
    const auto exit_line = std::chrono::steady_clock::now();
    rusage usage{};
    if (child.finish(usage) != 0) throw std::runtime_error("the program did not end cleanly");
    const auto ended = std::chrono::steady_clock::now();
    return End{std::chrono::duration<double>(exit_line - asked).count(),
               std::chrono::duration<double>(ended - exit_line).count()};
  }

  stdfs::path root() const { return root_; }

  // The distinct shared objects the process maps.
  static std::size_t mapped_libraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> paths;
    for (std::string line; std::getline(maps, line);) {
      const auto slash = line.find('/');
      if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) paths.insert(line.substr(slash));
    }
    return paths.size();
  }

  // One floor of a start on the existing data folder: the key looked up by a fresh process, then
  // the database opened with it; answers the seconds taken.
  double floor_once() {
    const auto began = std::chrono::steady_clock::now();
    Child lookup({"secret-tool", "lookup", "service", "com.palisor.app", "account", "database-key"},
                 environment_with({}));
    std::string hex;
    char chunk[256];
    for (ssize_t n; (n = ::read(lookup.out, chunk, sizeof chunk)) > 0;) hex.append(chunk, static_cast<std::size_t>(n));
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    rusage usage{};
    if (lookup.finish(usage) != 0) throw std::runtime_error("secret-tool found no database key");
    {
      auto db = palisor::db::open_keyed_connection(database(), palisor::db::OpenMode::Existing,
                                                   palisor::db::KeySource::raw(key_from_hex(hex)));
      if (!db) throw std::runtime_error(palisor::db::open_error_message(db.error()));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }

  stdfs::path fresh_home() const { return root_ / "fresh"; }
  stdfs::path existing_home() const { return root_ / "existing"; }

 private:
  World() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (!stdfs::exists(program_path())) throw std::runtime_error("build the program first: " + program_path().string());
    secret_service_ = std::make_unique<palisor::bench::PrivateSecretService>(root_);
    // The existing data folder: made by one start, then filled with sessions under the stored key.
    palisor::bench::phase("making the existing data folder with one start of the program");
    start_once(existing_home());
    palisor::bench::phase(fmt::format("adding {} sessions to its database", kSessions));
    fill_sessions(database());
    palisor::bench::phase("measuring the starts");
  }
  ~World() {
    secret_service_.reset();
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  stdfs::path database() const { return existing_home() / "com.palisor.app" / "palisor.db"; }

  // The key of the 64 hex digits the store holds.
  static palisor::db::DatabaseKey key_from_hex(const std::string& hex) {
    if (hex.size() != 64) throw std::runtime_error("the stored database key is not 64 hex digits");
    std::array<std::uint8_t, palisor::db::DatabaseKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return palisor::db::DatabaseKey(bytes);
  }

  // Adds one student and kSessions sessions to the database, keyed with the key in the store.
  static void fill_sessions(const stdfs::path& database) {
    palisor::credentials::SecretServiceStore store;
    auto hex = store.get("com.palisor.app", "database-key");
    if (!hex || !*hex) throw std::runtime_error("no database key in the Secret Service");
    auto db = palisor::db::open_keyed_connection(database, palisor::db::OpenMode::Existing,
                                                 palisor::db::KeySource::raw(key_from_hex(**hex)));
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
  std::unique_ptr<palisor::bench::PrivateSecretService> secret_service_;
};

// Times the start and adds the program's own figures as averages per start.
struct Totals {
  double cpu = 0, rss = 0, libraries = 0;
};

void measure(benchmark::State& state, const World::Start& start, Totals& totals) {
  state.SetIterationTime(start.seconds);
  totals.cpu += start.cpu_seconds;
  totals.rss += start.peak_rss_mib;
  totals.libraries += start.libraries;
}

void report(benchmark::State& state, const Totals& totals) {
  state.counters["program_cpu_ms"] = benchmark::Counter(totals.cpu * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["program_peak_rss_MiB"] = benchmark::Counter(totals.rss, benchmark::Counter::kAvgIterations);
  state.counters["program_libraries"] = benchmark::Counter(totals.libraries, benchmark::Counter::kAvgIterations);
}

void BM_StartupNewDatabase(benchmark::State& state) {
  World& world = World::get();
  Totals totals;
  for (auto _ : state) {
    std::error_code ignored;
    stdfs::remove_all(world.fresh_home(), ignored);
    measure(state, world.start_once(world.fresh_home()), totals);
  }
  report(state, totals);
}
BENCHMARK(BM_StartupNewDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(10));

void BM_StartupExisting10000Sessions(benchmark::State& state) {
  World& world = World::get();
  Totals totals;
  double start_total = 0, floor_total = 0;
  for (auto _ : state) {
    floor_total += world.floor_once();
    const World::Start start = world.start_once(world.existing_home());
    start_total += start.seconds;
    measure(state, start, totals);
  }
  report(state, totals);
  state.counters["floor_ms"] = benchmark::Counter(floor_total * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["x_floor"] = floor_total > 0 ? start_total / floor_total : 0.0;
}
BENCHMARK(BM_StartupExisting10000Sessions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(10));

void BM_StartupFloor10000Sessions(benchmark::State& state) {
  World& world = World::get();
  for (auto _ : state) state.SetIterationTime(world.floor_once());
}
BENCHMARK(BM_StartupFloor10000Sessions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(10));

// Leaves `count` recorded copies in a folder beside the data folders, as backups killed in their
// re-key leave them: recorded by a child process that then ends without removing anything.
void plant_cut_copies(World& world, int count) {
  const stdfs::path folder = world.root() / "destination";
  stdfs::create_directories(folder);
  const stdfs::path records = world.existing_home() / "com.palisor.app" / palisor::backup::kCopyRecordsFolderName;
  const stdfs::path database = world.existing_home() / "com.palisor.app" / "palisor.db";
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    std::vector<palisor::backup::CopyRecord> held;  // never dropped: the child ends with _exit
    for (int i = 0; i < count; ++i) {
      auto record = palisor::backup::CopyRecord::write(palisor::fs::real_fs(), records, folder, "backup.db");
      if (!record) ::_exit(1);
      const std::string name = record->copy_name();
      // The first ten are full copies; past them a small file each, so 1,000 records fit on a disk.
      for (const std::string& file : {name, name + "-journal"}) {
        std::error_code failed;
        if (i < 10) {
          stdfs::copy_file(database, folder / file, failed);
        } else {
          std::ofstream(folder / file, std::ios::binary) << std::string(4096, 'c');
        }
        if (failed) ::_exit(1);
      }
      held.push_back(std::move(*record));
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the cut copies could not be planted");
  }
}

void BM_StartupSweepingCutCopies(benchmark::State& state) {
  World& world = World::get();
  const int copies = static_cast<int>(state.range(0));
  for (auto _ : state) {
    plant_cut_copies(world, copies);
    state.SetIterationTime(world.start_once(world.existing_home()).seconds);
    if (!stdfs::is_empty(world.root() / "destination")) throw std::runtime_error("the start left cut copies");
  }
  state.counters["copies"] = copies;
  state.counters["copy_MiB"] =
      static_cast<double>(stdfs::file_size(world.existing_home() / "com.palisor.app" / "palisor.db")) / (1 << 20);
}
BENCHMARK(BM_StartupSweepingCutCopies)->Arg(0)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(10));

// The exit's end: quit_app to the exit line (`exit_line_ms`) and on to the end of the process
// (`end_after_exit_line_ms`; the docs promise the end within 5 s of the exit, `within_5s`), for the
// program itself on its data folder and for the tests' program whose every pool thread is held by
// a job that never sees the stop, so only the runtime's bound ends it.
void measure_ends(benchmark::State& state, const std::function<World::End()>& end_once) {
  double exit_line_total = 0, end_total = 0, worst = 0;
  for (auto _ : state) {
    const World::End end = end_once();
    state.SetIterationTime(end.exit_line_seconds + end.end_seconds);
    exit_line_total += end.exit_line_seconds;
    end_total += end.end_seconds;
    worst = std::max(worst, end.end_seconds);
  }
  state.counters["exit_line_ms"] = benchmark::Counter(exit_line_total * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["end_after_exit_line_ms"] = benchmark::Counter(end_total * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["worst_end_ms"] = worst * 1000.0;
  state.counters["within_5s"] = worst <= 5.0 ? 1.0 : 0.0;
}

void BM_QuitToProcessEnd(benchmark::State& state) {
  World& world = World::get();
  measure_ends(state, [&] { return world.end_once(program_path(), world.existing_home(), {}, ""); });
}
BENCHMARK(BM_QuitToProcessEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

void BM_QuitWithJobsThatNeverStop(benchmark::State& state) {
  World& world = World::get();
  const stdfs::path program = PALISOR_EXIT_TEST_PROGRAM;
  measure_ends(state, [&] {
    return world.end_once(program, world.root() / "held", {{"PALISOR_TEST_HOLD_POOLS", "forever"}},
                          R"({"event":"test:pools-held")");
  });
}
BENCHMARK(BM_QuitWithJobsThatNeverStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));

}  // namespace
