// The restore of a 200 MB managed snapshot through the restore_managed_snapshot command, from the
// call to the reopened database (staging with its hash, the re-check, the candidate build with
// its migrations and checks, the pre-restore snapshot, the swap and the reopen), against a raw
// SQLite online backup of the same snapshot file into a new keyed file. Each restore iteration
// also times one raw backup and reports the ratio of the two, and a probe thread measures, during
// the restore, the longest wait for the main connection's lock (how long the restore holds it)
// and how long data commands on the main database were refused as unavailable.
#include "bench/command_call.hpp"
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "core/app_handle.hpp"
#include "core/app_identity.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/migrations.hpp"
#include "db/state.hpp"
#include "restore/commands.hpp"
#include "snapshots/creation.hpp"
#include "snapshots/snapshot_files.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>

#include "null_shell.hpp"

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

constexpr int kRows = 51'200;  // one 3,900-character value a row: about one 4 KiB page each, ~200 MiB

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Fixture {
 public:
  Fixture() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    io_.emplace(IoPorts{fs::real_fs(), clock::system_clock(), [base = root_.string()](std::string_view name) {
                          return name == "XDG_DATA_HOME" ? std::optional<std::string>(base) : std::nullopt;
                        }});
    const auto data_dir = app_identity::app_data_dir(io_->env);
    if (!data_dir) throw std::runtime_error("no data folder");
    live_ = *data_dir / "palisor.db";
    snapshots_ = *data_dir / "snapshots";
    stdfs::create_directories(snapshots_);

    bench::phase("making an encrypted database of about 200 MiB with the program's schema");
    db::cache_database_key(db::generate_database_key());
    {
      auto made = db::open_keyed_connection(live_, db::OpenMode::Live, db::KeySource::installed());
      if (!made || !db::migrations::run_migrations(made->handle())) throw std::runtime_error("cannot make the database");
      const std::string sql =
          "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(kRows) +
          ") INSERT INTO settings (key, value) SELECT 'bench-' || x, hex(randomblob(1950)) FROM c; COMMIT;"
          "PRAGMA wal_checkpoint(TRUNCATE);";
      if (!made->execute_batch(sql)) throw std::runtime_error("cannot fill the database");
    }
    bench::phase("taking the snapshot to restore");
    const auto outcome = snapshots::create_snapshot(live_, snapshots_, db::SnapshotKind::manual(), *io_);
    if (outcome.kind != snapshots::SnapshotOutcome::Kind::Published) throw std::runtime_error(outcome.message);
    snapshot_ = outcome.path;

    auto main = db::open_keyed_connection(live_, db::OpenMode::Live, db::KeySource::installed());
    auto demo = db::open_keyed_connection(*data_dir / "palisor_demo.db", db::OpenMode::Live, db::KeySource::installed());
    if (!main || !demo) throw std::runtime_error("cannot open the live databases");
    state_ = std::make_shared<db::DbState>(live_, std::move(*main), std::move(*demo));
    registry_->manage(state_);
    dispatcher_.emplace(std::make_shared<const CommandTable>(restore::restore_commands(*io_)),
                        AppHandle(registry_, std::make_shared<bench::NullShell>(), runtime_,
                                  std::make_shared<const config::AppContext>()));
    bench::phase("measuring restores and raw backups");
  }
  ~Fixture() {
    dispatcher_.reset();
    registry_.reset();
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  // One restore_managed_snapshot call, waited for; answers the error text, or empty on success.
  std::string restore() {
    const shell::CallAnswer answer = bench::call_and_wait(*dispatcher_, "restore_managed_snapshot",
                                                         shell::Json{{"fileName", snapshot_.filename().string()}});
    return answer.ok ? std::string() : answer.value.dump();
  }

  // The raw online backup of the snapshot into a new keyed file; answers the seconds it took.
  double raw_backup() {
    const stdfs::path target = root_ / "raw-backup.db";
    const auto start = std::chrono::steady_clock::now();
    {
      auto source = db::open_keyed_connection(snapshot_, db::OpenMode::ReadOnly, db::KeySource::installed());
      auto copy = db::open_keyed_connection(target, db::OpenMode::CreateNew, db::KeySource::installed());
      if (!source || !copy) throw std::runtime_error("cannot open the raw backup's files");
      sqlite3_backup* backup = sqlite3_backup_init(copy->handle(), "main", source->handle(), "main");
      if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE) throw std::runtime_error("raw backup failed");
      sqlite3_backup_finish(backup);
    }
    const double took = seconds_since(start);
    snapshots::remove_file_quietly(target);
    return took;
  }

  // Deletes the pre-restore snapshots the restores left, so the disk does not fill.
  void drop_pre_restore_snapshots() {
    for (const auto& entry : stdfs::directory_iterator(snapshots_)) {
      if (entry.path().filename().string().starts_with("prerestore-")) snapshots::remove_file_quietly(entry.path());
    }
  }
  std::uint64_t snapshot_bytes() const { return stdfs::file_size(snapshot_); }
  db::DbState& state() { return *state_; }

 private:
  stdfs::path root_;
  std::optional<IoPorts> io_;
  stdfs::path live_;
  stdfs::path snapshots_;
  stdfs::path snapshot_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(clock::system_clock(), RuntimeOptions{1, 1});
  std::shared_ptr<StateRegistry> registry_ = std::make_shared<StateRegistry>();
  std::shared_ptr<db::DbState> state_;
  std::optional<Dispatcher> dispatcher_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_RawOnlineBackup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(f.raw_backup());
  state.counters["snapshot_MiB"] = static_cast<double>(f.snapshot_bytes()) / 1'048'576.0;
}

// Watches the main database while a restore runs, every millisecond: the longest wait for its
// connection's lock, and the span between the first and the last time a data command on it was
// refused as unavailable.
class MainDatabaseProbe {
 public:
  explicit MainDatabaseProbe(db::DbState& state) : state_(state), thread_([this] { run(); }) {}
  ~MainDatabaseProbe() { stop(); }
  void stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double longest_lock_wait_s() const { return longest_wait_; }
  double unavailable_s() const { return refused_ ? seconds_between(first_refused_, last_refused_) : 0; }

 private:
  static double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  }
  void run() {
    while (!done_.load()) {
      const auto asked = std::chrono::steady_clock::now();
      { auto held = state_.main_connection().lock(); }
      const auto now = std::chrono::steady_clock::now();
      longest_wait_ = std::max(longest_wait_, seconds_between(asked, now));
      if (auto selected = db::select_connection(state_, false); !selected) {
        if (!refused_) first_refused_ = now;
        last_refused_ = now;
        refused_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  db::DbState& state_;
  std::atomic<bool> done_{false};
  double longest_wait_ = 0;
  bool refused_ = false;
  std::chrono::steady_clock::time_point first_refused_;
  std::chrono::steady_clock::time_point last_refused_;
  std::thread thread_;  // last: starts once the members above exist
};

void BM_RestoreManagedSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  double restore_total = 0;
  double backup_total = 0;
  double locked_total = 0;
  double locked_longest = 0;
  double unavailable_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MainDatabaseProbe probe(f.state());
    const std::string failed = f.restore();
    const double took = seconds_since(start);
    probe.stop();
    locked_total += probe.longest_lock_wait_s();
    locked_longest = std::max(locked_longest, probe.longest_lock_wait_s());
    unavailable_total += probe.unavailable_s();
    state.SetIterationTime(took);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    restore_total += took;
    f.drop_pre_restore_snapshots();
    backup_total += f.raw_backup();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["raw_backup_s"] = backup_total / runs;
  state.counters["ratio_to_raw_backup"] = backup_total > 0 ? restore_total / backup_total : 0;
  state.counters["main_locked_s"] = locked_total / runs;
  state.counters["main_locked_longest_s"] = locked_longest;
  state.counters["locked_ratio_to_raw_backup"] = backup_total > 0 ? locked_total / backup_total : 0;
  state.counters["main_unavailable_s"] = unavailable_total / runs;
  state.counters["unavailable_ratio_to_raw_backup"] = backup_total > 0 ? unavailable_total / backup_total : 0;
}

}  // namespace
}  // namespace palisor

BENCHMARK(palisor::BM_RawOnlineBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
BENCHMARK(palisor::BM_RestoreManagedSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
