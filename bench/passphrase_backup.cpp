// The backup_database command (through the dispatcher) on a 200 MB encrypted database beside the
// raw SQLCipher way to the same file: an online backup into a new file under this computer's key
// followed by a re-key with the passphrase. Each backup iteration also times one raw run and reports the ratio of the two.
// A read of the main database (get_db_schema_version, as the window asks it, on this thread) while
// a backup of a 600 MB database into a healthy folder runs: once while its bytes are copied, once
// during its re-key; each is answered as soon as the main connection is free.
#include "backup/commands.hpp"
#include "db/data_commands.hpp"
#include "bench/command_call.hpp"
#include "bench/iterations.hpp"
#include "bench/null_shell.hpp"
#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/state.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace stdfs = std::filesystem;
constexpr int kRows = 51'200;  // one 3,900-byte blob a row: about one 4 KiB page each, ~200 MB
constexpr int kLargeRows = 153'600;  // ~600 MB
const std::string kPassphrase = "a benchmark passphrase";

struct Fixture {
  stdfs::path root;
  stdfs::path live;
  std::shared_ptr<palisor::db::DbState> state;
  std::shared_ptr<palisor::Runtime> runtime =
      std::make_shared<palisor::Runtime>(palisor::clock::system_clock(), palisor::RuntimeOptions{1, 1});
  std::shared_ptr<palisor::StateRegistry> registry = std::make_shared<palisor::StateRegistry>();
  std::optional<palisor::Dispatcher> dispatcher;

  explicit Fixture(int rows = kRows) {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    live = root / "palisor.db";
    palisor::db::cache_database_key(palisor::db::generate_database_key());
    auto db = palisor::db::open_keyed_connection(live, palisor::db::OpenMode::Live, palisor::db::KeySource::installed());
    if (!db) throw std::runtime_error("cannot create the benchmark database");
    const std::string sql =
        "CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version VALUES (57);"
        "CREATE TABLE students (id TEXT PRIMARY KEY); CREATE TABLE sessions (id TEXT PRIMARY KEY);"
        "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);"
        "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(rows) + ") INSERT INTO blobs SELECT x, randomblob(3900) FROM c; COMMIT;";
    if (!db->execute_batch(sql)) throw std::runtime_error("cannot fill the benchmark database");
    state = std::make_shared<palisor::db::DbState>(live, std::move(*db), palisor::db::Connection());
    registry->manage(state);
    auto commands = palisor::backup::backup_commands();
    for (auto& command : palisor::db::data_commands()) commands.push_back(std::move(command));
    dispatcher.emplace(std::make_shared<const palisor::CommandTable>(std::move(commands)),
                       palisor::AppHandle(registry, std::make_shared<palisor::bench::NullShell>(), runtime,
                                          std::make_shared<const palisor::config::AppContext>()));
  }
  ~Fixture() {
    dispatcher.reset();
    registry.reset();
    state.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

Fixture& large_fixture() {
  static Fixture instance(kLargeRows);
  return instance;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The raw way: online backup into a new file keyed like the live one, then rekey; answers seconds.
double raw_backup_and_rekey(Fixture& f, const stdfs::path& target) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto copy = palisor::db::open_keyed_connection(target, palisor::db::OpenMode::CreateNew,
                                                   palisor::db::KeySource::installed());
    if (!copy) throw std::runtime_error("cannot create the raw copy");
    auto live = f.state->main_connection().lock();
    if (!live) throw std::runtime_error("poisoned");
    sqlite3_backup* backup = sqlite3_backup_init(copy->handle(), "main", (*live)->handle(), "main");
    if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE) throw std::runtime_error("backup failed");
    sqlite3_backup_finish(backup);
    if (sqlite3_rekey_v2(copy->handle(), "main", kPassphrase.data(), static_cast<int>(kPassphrase.size())) != SQLITE_OK) {
      throw std::runtime_error("rekey failed");
    }
  }
  const double took = seconds_since(start);
  stdfs::remove(target);
  return took;
}

void BM_RawBackupAndRekey(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(raw_backup_and_rekey(f, f.root / "raw.db"));
  state.counters["db_MB"] = static_cast<double>(stdfs::file_size(f.live)) / 1'048'576.0;
}

void BM_BackupDatabase(benchmark::State& state) {
  Fixture& f = fixture();
  double backup_total = 0;
  double raw_total = 0;
  const stdfs::path destination = f.root / "backup.db";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const palisor::shell::CallAnswer answer = palisor::bench::call_and_wait(
        *f.dispatcher, "backup_database", {{"path", destination.string()}, {"passphrase", kPassphrase}});
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    if (!answer.ok) {
      state.SkipWithError(answer.value.dump().c_str());
      break;
    }
    stdfs::remove(destination);
    backup_total += took;
    raw_total += raw_backup_and_rekey(f, f.root / "raw.db");
  }
  state.counters["raw_s"] = raw_total / static_cast<double>(state.iterations());
  state.counters["ratio_to_raw"] = raw_total > 0 ? backup_total / raw_total : 0;
}

// Whether a file of `folder` ends with `suffix` and holds at least `bytes`.
bool has_file(const stdfs::path& folder, std::string_view suffix, std::uintmax_t bytes) {
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(suffix)) continue;
    const std::uintmax_t held = entry.file_size(error);
    if (!error && held >= bytes) return true;
  }
  return false;
}

// Seconds until get_db_schema_version on the main database is answered, asked on this thread.
double timed_read(Fixture& f) {
  const auto start = std::chrono::steady_clock::now();
  const palisor::shell::CallAnswer answer = palisor::bench::call_and_wait(*f.dispatcher, "get_db_schema_version", {});
  if (!answer.ok) throw std::runtime_error("the read failed: " + answer.value.dump());
  return seconds_since(start);
}

void BM_ReadDuringBackup(benchmark::State& state) {
  Fixture& f = large_fixture();
  const stdfs::path out = f.root / "out";
  stdfs::create_directories(out);
  const stdfs::path destination = out / "backup.db";
  const std::uintmax_t size = stdfs::file_size(f.live);
  double in_copy = 0;
  double in_rekey = 0;
  double backups = 0;
  int rekey_reads = 0;
  for (auto _ : state) {
    std::promise<palisor::shell::CallAnswer> answered;
    palisor::shell::IpcCall call;
    call.command = "backup_database";
    call.payload = palisor::shell::Json{{"path", destination.string()}, {"passphrase", kPassphrase}};
    call.window = "main";
    call.reply = [&answered](palisor::shell::CallAnswer answer) { answered.set_value(std::move(answer)); };
    const auto started = std::chrono::steady_clock::now();
    f.dispatcher->invoke_handler(std::move(call));
    auto answer = answered.get_future();
    // A read once an eighth of the bytes is copied, and one once the re-key has begun its journal.
    while (!has_file(out, ".tmp", size / 8)) std::this_thread::yield();
    const double copy_read = timed_read(f);
    while (!has_file(out, ".tmp-journal", 1) && answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    // The first read may have waited for the whole backup: then there is no re-key left to read in.
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      in_rekey += timed_read(f);
      ++rekey_reads;
    }
    const palisor::shell::CallAnswer done = answer.get();
    const double backup = seconds_since(started);
    if (!done.ok) {
      state.SkipWithError(done.value.dump().c_str());
      break;
    }
    state.SetIterationTime(copy_read);
    stdfs::remove(destination);
    in_copy += copy_read;
    backups += backup;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["db_MB"] = static_cast<double>(size) / 1'048'576.0;
  state.counters["read_in_copy_ms"] = in_copy / n * 1000;
  state.counters["read_in_rekey_ms"] = rekey_reads > 0 ? in_rekey / rekey_reads * 1000 : -1;
  state.counters["backup_s"] = backups / n;
}

}  // namespace

BENCHMARK(BM_ReadDuringBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
BENCHMARK(BM_RawBackupAndRekey)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));
BENCHMARK(BM_BackupDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
