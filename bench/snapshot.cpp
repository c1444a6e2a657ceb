// A managed snapshot of a 200 MB encrypted database beside a plain copy of the same file followed
// by fsync. The database is built once in a temporary folder; each snapshot iteration also times
// one plain copy and reports the ratio of the two, with the floor that the mandated pauses
// between backup steps put under the snapshot.
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "snapshots/creation.hpp"
#include "snapshots/snapshot_files.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using palisor::snapshots::SnapshotOutcome;

constexpr int kRows = 51'200;  // one 3,900-byte blob a row: about one 4 KiB page each, ~200 MiB

struct Fixture {
  stdfs::path root;
  stdfs::path live;
  stdfs::path folder;

  Fixture() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    live = root / "palisor.db";
    folder = root / "snapshots";
    stdfs::create_directory(folder);
    palisor::bench::phase("making an encrypted database of about 200 MiB");
    palisor::db::cache_database_key(palisor::db::generate_database_key());
    {
      auto db = palisor::db::open_keyed_connection(live, palisor::db::OpenMode::CreateNew,
                                                   palisor::db::KeySource::installed());
      if (!db) throw std::runtime_error("cannot create the benchmark database");
      const std::string sql =
          "CREATE TABLE schema_version (version INTEGER); INSERT INTO schema_version VALUES (57);"
          "CREATE TABLE students (id TEXT PRIMARY KEY); CREATE TABLE sessions (id TEXT PRIMARY KEY);"
          "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);"
          "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
          std::to_string(kRows) + ") INSERT INTO blobs SELECT x, randomblob(3900) FROM c; COMMIT;";
      if (!db->execute_batch(sql.c_str())) throw std::runtime_error("cannot fill the benchmark database");
    }
    // Open once as the program does (write-ahead journal), then close so the file is whole.
    auto reopened = palisor::db::open_keyed_connection(live, palisor::db::OpenMode::Live,
                                                       palisor::db::KeySource::installed());
    if (!reopened) throw std::runtime_error("cannot reopen the benchmark database");
    palisor::bench::phase("measuring a plain copy and a snapshot");
  }
  ~Fixture() {
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies the live file and flushes the copy to the disk; answers the seconds it took.
double plain_copy_with_fsync(const stdfs::path& from, const stdfs::path& to) {
  const auto start = std::chrono::steady_clock::now();
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
  const int fd = ::open(to.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync of the copy failed");
  ::close(fd);
  const double took = seconds_since(start);
  stdfs::remove(to);
  return took;
}

void BM_PlainCopyFsync(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(plain_copy_with_fsync(f.live, f.root / "copy.db"));
  state.counters["db_MiB"] = static_cast<double>(stdfs::file_size(f.live)) / 1'048'576.0;
}

void BM_CreateSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  double snapshot_total = 0;
  double copy_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const SnapshotOutcome outcome = palisor::snapshots::create_snapshot(f.live, f.folder,
                                                                        palisor::db::SnapshotKind::manual());
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    if (outcome.kind != SnapshotOutcome::Kind::Published) {
      state.SkipWithError(outcome.message.c_str());
      break;
    }
    palisor::snapshots::remove_file_quietly(outcome.path);
    snapshot_total += took;
    copy_total += plain_copy_with_fsync(f.live, f.root / "copy.db");
  }
  const double pages = static_cast<double>(stdfs::file_size(f.live)) / 4096.0;
  const double steps = pages / palisor::snapshots::kBackupStepPages;
  state.counters["copy_fsync_s"] = copy_total / static_cast<double>(state.iterations());
  state.counters["ratio_to_copy"] = copy_total > 0 ? snapshot_total / copy_total : 0;
  state.counters["pause_floor_s"] = (steps > 1 ? steps - 1 : 0) * 0.025;
}

}  // namespace

BENCHMARK(BM_PlainCopyFsync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
BENCHMARK(BM_CreateSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(2));
