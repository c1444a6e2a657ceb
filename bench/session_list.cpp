// list_sessions and list_sessions_for_student over 10,000 and 100,000 sessions with about 2 KB of
// JSON text each (nine in ten of them one student's), called through the dispatcher, beside (a) a
// raw SELECT of the same rows and columns and (b) that SELECT with every row written straight into
// one JSON text by the same writer (the JSON columns parsed and written again, as the answer does).
// Each benchmark times (a) and (b) once per iteration outside its own timing and reports the two
// ratios, the answer's size, the peak of the heap during one call above the heap before it (C++
// allocations and SQLite's own, counted apart), that peak over the answer's size, and the
// process's peak RSS.
#include "bench/iterations.hpp"
#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "db/state.hpp"
#include "platform/clock/manual_clock.hpp"
#include "sessions/commands.hpp"
#include "sessions/session_row.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "migrated_databases.hpp"
#include "null_shell.hpp"
#include "phase.hpp"

// The C++ heap in use and its peak, counted by replacing the global allocation functions.
namespace {
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = heap_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  heap_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using namespace command;

using bench::NullShell;

// The JSON columns of session n, about 2 KB in all.
std::array<std::string, 7> json_columns(int n) {
  std::string log = "[", abc = "[", freq = "[";
  for (int i = 0; i < 12; ++i) {
    log += fmt::format(R"({}{{"t":{},"behavior":"out of seat","note":"prompted after {} s"}})", i ? "," : "", n + i,
                       i * 7);
    abc += fmt::format(R"({}{{"a":"demand {}","b":"refusal","c":"break","ts":{}}})", i ? "," : "", i, i * 1.5);
  }
  for (int i = 0; i < 6; ++i) freq += fmt::format(R"({}{{"id":"f{}","count":{}}})", i ? "," : "", i, n % 17 + i);
  return {R"([{"id":"b1","name":"out of seat"},{"id":"b2","name":"call out"}])",
          R"({"intervals":[1,0,1,1,0,0,1,0,1,1],"notes":"steady"})",
          log + "]",
          abc + "]",
          freq + "]",
          R"({"totals":{"b1":12,"b2":6},"rate":0.4})",
          R"(["transition","demand","peer attention"])"};
}

struct Fixture {
  stdfs::path root;
  std::shared_ptr<db::DbState> state;
  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<StateRegistry> registry;
  std::unique_ptr<Dispatcher> dispatcher;

  explicit Fixture(int sessions) {
    bench::phase(fmt::format("making {} sessions", sessions));
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    auto [main, demo] = bench::open_migrated_databases(root);
    if (!main.execute_batch("INSERT INTO students (id, name) VALUES ('stu-1', 'Sam Example'), "
                             "('stu-2', 'Kim Example'); BEGIN")) {
      throw std::runtime_error("cannot add the students");
    }
    auto insert = main.prepare(
        "INSERT INTO sessions (id, student_id, student_name, date, method, behaviors, data, log_entries, "
        "abc_entries, frequency_events, summary_data, abc_tags, duration, observation_duration, phase, "
        "session_notes, peer_enabled) VALUES (?1, ?10, 'Sam Example', ?2, 'FREQUENCY', ?3, ?4, ?5, ?6, ?7, "
        "?8, ?9, 1800, 1795.5, 'baseline', 'Calm start, two prompts after recess.', 1)");
    if (!insert) throw std::runtime_error("cannot prepare the insert");
    for (int n = 0; n < sessions; ++n) {
      const auto json = json_columns(n);
      bool ok = insert->bind_text(1, fmt::format("session-{:06}", n)).has_value() &&
                insert->bind_text(2, fmt::format("2024-{:02}-{:02}", n % 12 + 1, n % 28 + 1)).has_value() &&
                insert->bind_text(10, n % 10 == 9 ? "stu-2" : "stu-1").has_value();
      for (int c = 0; c < 7; ++c) ok = ok && insert->bind_text(3 + c, json[static_cast<std::size_t>(c)]).has_value();
      if (!ok || !insert->execute()) throw std::runtime_error("cannot insert a session");
    }
    if (!main.execute_batch("COMMIT")) throw std::runtime_error("cannot commit the sessions");
    state = std::make_shared<db::DbState>(root / "palisor.db", std::move(main), std::move(demo));
    runtime = std::make_shared<Runtime>(clock, RuntimeOptions{1, 1});
    registry = std::make_shared<StateRegistry>();
    registry->manage(state);
    dispatcher = std::make_unique<Dispatcher>(
        std::make_shared<const CommandTable>(sessions::session_commands()),
        AppHandle(registry, std::make_shared<NullShell>(), runtime, std::make_shared<const config::AppContext>()));
  }
  ~Fixture() {
    runtime->shutdown();
    dispatcher.reset();
    state.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }

  // One list call (every session, or stu-1's) with its answer as the shell gets it; answers the
  // answer's length.
  std::size_t list(bool one_student, bool include_archived = true) {
    std::size_t length = 0;
    shell::IpcCall call;
    call.command = one_student ? "list_sessions_for_student" : "list_sessions";
    call.payload = Json{{"includeArchived", include_archived}};
    if (one_student) call.payload = Json{{"studentId", "stu-1"}, {"includeArchived", include_archived}};
    call.window = "main";
    call.reply = [&length](shell::CallAnswer answer) {
      if (!answer.ok) return;
      if (!answer.written) {
        length = write_json(answer.value).size();
        return;
      }
      for (const std::string& piece : answer.written->pieces) length += piece.size();
    };
    dispatcher->invoke_handler(std::move(call));
    return length;
  }

  // The same SELECT read raw: every column of every row copied out; with `write`, each row also
  // written into one JSON text as an object of its columns (the 18 JSON columns parsed and
  // written again). Answers the bytes seen.
  std::size_t select(bool one_student, bool write) {
    static const std::array<bool, 56> is_json = [] {
      std::array<bool, 56> out{};
      for (int p : {5, 8, 15, 16, 17, 18, 19, 20, 21, 26, 35, 38, 39, 40, 41, 47, 49, 55}) out[p] = true;
      return out;
    }();
    static const std::array<std::string, 56> keys = [] {
      std::array<std::string, 56> out;
      for (std::size_t c = 0; c < out.size(); ++c) out[c] = JsonTextWriter::written_key(fmt::format("c{}", c));
      return out;
    }();
    auto connection = db::select_connection(*state, false);
    auto statement = (*connection)->prepare(
        fmt::format("SELECT {} FROM sessions {} ORDER BY date DESC", sessions::kSessionColumns,
                    one_student ? "WHERE student_id = ?1" : ""));
    if (one_student) (void)statement->bind_text(1, "stu-1");
    sqlite3_stmt* stmt = statement->handle();
    std::size_t bytes = 0;
    JsonTextWriter out;
    out.begin_array();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (write) out.begin_object();
      for (int c = 0; c < 56; ++c) {
        if (write) out.key(keys[static_cast<std::size_t>(c)]);
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: {
            const auto value = sqlite3_column_int64(stmt, c);
            if (write) out.value(static_cast<std::int64_t>(value));
            bytes += static_cast<std::size_t>(value & 1);
            break;
          }
          case SQLITE_FLOAT: {
            const double value = sqlite3_column_double(stmt, c);
            if (write) out.value(value);
            bytes += value > 0 ? 1 : 0;
            break;
          }
          case SQLITE_TEXT: {
            std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
            bytes += text.size();
            if (!write) break;
            if (is_json[static_cast<std::size_t>(c)]) {
              auto parsed = parse_json(text);
              if (parsed) {
                out.value(*parsed);
              } else {
                out.null();
              }
            } else {
              out.value(std::move(text));
            }
            break;
          }
          default:
            if (write) out.null();
            break;
        }
      }
      if (write) out.end_object();
    }
    out.end_array();
    if (write) {
      bytes = 0;
      const WrittenJson text = std::move(out).finish();
      for (const std::string& piece : text.pieces) bytes += piece.size();
    }
    return bytes;
  }
};

Fixture& fixture(int sessions) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[sessions];
  if (!slot) {
    made.clear();  // one fixture at a time: the larger one needs the memory
    made[sessions] = std::make_unique<Fixture>(sessions);
    return *made[sessions];
  }
  return *slot;
}

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(work());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `work` once more with the peaks reset and reports them above the levels before it.
void report_peaks(benchmark::State& state, auto&& work) {
  const std::size_t heap_before = heap_in_use.load();
  heap_peak.store(heap_before);
  const auto sqlite_before = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  const std::size_t answer = work();
  const double peak = static_cast<double>(heap_peak.load() - heap_before);
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
  state.counters["peak_heap_MB"] = peak / 1e6;
  state.counters["peak_over_answer"] = answer > 0 ? peak / static_cast<double>(answer) : 0;
  state.counters["peak_sqlite_MB"] = static_cast<double>(sqlite3_memory_highwater(0) - sqlite_before) / 1e6;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}

// range(0): sessions in the table; range(1): 1 for stu-1's list, 0 for every session.
void BM_ListSessions(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const bool one_student = state.range(1) == 1;
  if (f.list(one_student) == 0) {
    state.SkipWithError("the list command failed");
    return;
  }
  double listed = 0, raw = 0, written = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.list(one_student));
    listed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    raw += seconds_of([&] { return f.select(one_student, false); });
    written += seconds_of([&] { return f.select(one_student, true); });
    state.ResumeTiming();
  }
  state.counters["vs_raw_select"] = listed / raw;
  state.counters["vs_select_write"] = listed / written;
  report_peaks(state, [&] { return f.list(one_student); });
}

void BM_SelectWrite(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const bool one_student = state.range(1) == 1;
  for (auto _ : state) benchmark::DoNotOptimize(f.select(one_student, true));
  report_peaks(state, [&] { return f.select(one_student, true); });
}

// How one student's list grows with the table: range(0) sessions (nine in ten stu-1's); range(1) 1 for
// the page's default flags (archived sessions left out), 0 for includeArchived. Reports the time per
// listed row, which stays flat while the cost is linear.
void BM_StudentListGrowth(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const bool include_archived = state.range(1) == 0;
  std::size_t answer = 0;
  for (auto _ : state) answer = f.list(true, include_archived);
  if (answer == 0) state.SkipWithError("the list command failed");
  const double rows = static_cast<double>(state.range(0)) * 0.9;
  state.counters["rows"] = rows;
  state.counters["us_per_row"] = benchmark::Counter(rows * static_cast<double>(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
}
BENCHMARK(BM_StudentListGrowth)
    ->ArgsProduct({{2'000, 16'000, 35'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(palisor::bench::iterations(3));

BENCHMARK(BM_ListSessions)->ArgsProduct({{10'000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectWrite)->ArgsProduct({{10'000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSessions)->ArgsProduct({{100'000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));
BENCHMARK(BM_SelectWrite)->ArgsProduct({{100'000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));

}  // namespace
}  // namespace palisor
