// Migrating an encrypted database of 500 students and 10,000 sessions from schema 1 to the latest
// version with durable-data evidence on, beside a plain copy of the same file. Reports the peak
// resident memory of the process (getrusage maxrss) after the migrations.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "db/custody.hpp"
#include "db/durable_data.hpp"
#include "db/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using palisor::db::DatabaseKey;
using palisor::db::KeySource;
using palisor::db::OpenMode;

// Each session's student is picked as 1 + i % kStudents, so the 10,000 sessions fall on ids 1 to
// 500 with exactly 20 sessions each, and every session names a student that exists.
constexpr int kStudents = 500;
constexpr int kSessions = 10'000;

// Computes the same key on each call, because the seeded file and its copies are opened separately
// and must all decrypt. Byte i is 0x5a ^ (i * 11) cut to eight bits: byte 0 is 0x5a, byte 1 is
// 0x5a ^ 0x0b = 0x51.
DatabaseKey bench_key() {
  std::array<std::uint8_t, DatabaseKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x5a ^ (i * 11));
  return DatabaseKey(bytes);
}

palisor::db::Connection open(const fs::path& path) {
  auto connection = palisor::db::open_keyed_connection(path, OpenMode::Live, KeySource::raw(bench_key()));
  if (!connection) throw std::runtime_error(palisor::db::open_error_message(connection.error()));
  return std::move(*connection);
}

// Turns a failed batch into an exception, so a statement that fails while seeding stops the
// benchmark instead of leaving a half-filled database to be measured.
void run(sqlite3* db, const std::string& sql) {
  if (auto done = palisor::db::exec_batch(db, sql); !done) throw std::runtime_error(done.error().message);
}

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole life of the process: it
// never falls, so a reading also covers the seeding and any benchmark that ran earlier.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The database at schema 1, made once per process and copied for every iteration.
class Workspace {
 public:
  Workspace() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; dir_ is set only once the final name is known.
    std::string pattern = (fs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    palisor::bench::phase(fmt::format("making a schema-1 database of {} students and {} sessions", kStudents, kSessions));
    auto connection = open(source());
    sqlite3* db = connection.handle();
    // Only the first entry of MIGRATIONS is applied here, which leaves the later ones for the
    // timed code to run.
    const auto first = std::span(palisor::db::migrations::MIGRATIONS).first(1);
    if (auto migrated = palisor::db::migrations::run_migrations(db, first); !migrated) {
      throw std::runtime_error(migrated.error().message);
    }
    // One transaction around all the inserts saves a commit per statement. Students go in before
    // the sessions that refer to them.
    run(db, "BEGIN");
    run(db, fmt::format(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
      INSERT INTO students (id, name, school, teacher, grade, notes)
      SELECT printf('student-%05d', i), 'Student ' || i, 'School ' || (i % 7), 'Teacher ' || (i % 31),
             'Grade ' || (i % 12), hex(randomblob(60)) FROM n;
    )sql",
                        kStudents));
    // Session 7 belongs to student-00008, is dated 2023-01-08 and has the method WHOLE_INTERVAL.
    // For data, the 400 zeros of hex(zeroblob(200)) become 200 times '1,', and keeping 399
    // characters drops the last comma, giving a valid JSON array. Doubled braces are how fmt
    // writes a single one.
    run(db, fmt::format(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
      INSERT INTO sessions (id, student_id, student_name, date, method, behaviors, duration, interval_count, data,
                            phase, context, session_notes, log_entries, abc_entries, summary_data)
      SELECT printf('session-%06d', i), printf('student-%05d', 1 + i % {1}), 'Student ' || (1 + i % {1}),
             date('2023-01-01', '+' || (i % 700) || ' days'),
             CASE i % 4 WHEN 0 THEN 'ABC' WHEN 1 THEN 'FREQUENCY' WHEN 2 THEN 'DURATION' ELSE 'WHOLE_INTERVAL' END,
             '["hitting","leaving seat"]', 900, 30,
             '[' || substr(replace(hex(zeroblob(200)), '00', '1,'), 1, 399) || ']',
             'baseline', 'classroom', 'Observed during ' || hex(randomblob(40)),
             '[{{"t":12,"b":"hitting"}},{{"t":48,"b":"leaving seat"}}]',
             '[{{"a":"demand","b":"hitting","c":"escape"}}]', '{{"count":2}}'
      FROM n;
    )sql",
                        kSessions, kStudents));
    run(db, "INSERT INTO settings (key, value) VALUES ('theme', '\"dark\"')");
    run(db, "COMMIT");
    // reset_work copies the main file alone, so rows still in a -wal file would be absent from the
    // copy. The checkpoint has to follow COMMIT, as it cannot run inside the open transaction.
    run(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    palisor::bench::phase("measuring the migrations and a plain copy");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path source() const { return dir_ / "schema1.db"; }
  fs::path work() const { return dir_ / "palisor.db"; }

  // A fresh copy of the schema-1 database at the work path.
  void reset_work() const {
    // The -wal and -shm files of the previous iteration must not sit beside a new main file they
    // don't belong to. The main file goes too, since copy_file throws when its target exists.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work().string() + suffix);
    fs::copy_file(source(), work());
  }

 private:
  fs::path dir_;
};

// Built on the first call, which each benchmark makes before its loop, so seeding stays out of the
// timings.
Workspace& workspace() {
  static Workspace instance;
  return instance;
}

void BM_MigrateSchema1To57WithEvidence(benchmark::State& state) {
  Workspace& space = workspace();
  // Taken after seeding, so the two readings differ only by what the loop added above the earlier
  // peak; equal values mean the migrations stayed below it.
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    space.reset_work();
    state.ResumeTiming();

    auto connection = open(space.work());
    sqlite3* db = connection.handle();
    // Has to be captured while the database is still at schema 1; after the migrations there would
    // be nothing earlier to compare with.
    auto evidence = palisor::db::durable_data::capture_durable_evidence(db);
    if (!evidence) throw std::runtime_error(evidence.error());
    if (auto migrated = palisor::db::migrations::run_migrations(db); !migrated) {
      throw std::runtime_error(migrated.error().message);
    }
    // An engaged result is a violation, so the empty one is the good case.
    const auto violation = palisor::db::durable_data::verify_durable_evidence(*evidence, db, 1, 57);
    if (violation) throw std::runtime_error("unexpected violation in " + violation->table);
    connection.close();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["peak_rss_before_MiB"] = static_cast<double>(rss_before) / 1024.0;
  state.counters["db_MiB"] = static_cast<double>(fs::file_size(space.source())) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MigrateSchema1To57WithEvidence)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

// The same open, migrate and close without capture and verify; the gap between the two timings is
// the cost of the evidence.
void BM_MigrateSchema1To57WithoutEvidence(benchmark::State& state) {
  Workspace& space = workspace();
  for (auto _ : state) {
    state.PauseTiming();
    space.reset_work();
    state.ResumeTiming();

    auto connection = open(space.work());
    if (auto migrated = palisor::db::migrations::run_migrations(connection.handle()); !migrated) {
      throw std::runtime_error(migrated.error().message);
    }
    connection.close();
  }
}
BENCHMARK(BM_MigrateSchema1To57WithoutEvidence)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

void BM_PlainFileCopy(benchmark::State& state) {
  Workspace& space = workspace();
  // A name of its own beside the work file, removed with the timer paused because copy_file
  // refuses to overwrite.
  const fs::path copy = space.work().string() + ".copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
    fs::copy_file(space.source(), copy);
  }
  fs::remove(copy);
  state.counters["db_MiB"] = static_cast<double>(fs::file_size(space.source())) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(20));

}  // namespace
