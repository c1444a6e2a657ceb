// The start's sweep of the records of unfinished copies over eight folders, each with one copy
// (and its journal) whose writer is gone: all eight reachable, and one or five of them hanging (dead
// network mounts, made by the tests' fault-injecting file operations holding the folders' open):
// the time until the others are swept, against the start's 1 s wait for the sweep.
#include "backup/copy_records.hpp"
#include "backup/copy_sweep.hpp"
#include "bench/iterations.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
constexpr int kSweptFolders = 8;

struct SweepWorld {
  stdfs::path root;
  SweepWorld() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~SweepWorld() {
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
  stdfs::path records() const { return root / "unfinished-copies"; }
  stdfs::path folder(int i) const { return root / ("folder-" + std::to_string(i)); }

  // `each` recorded copies in each of `folders` folders, left by a child that ends without
  // removing anything.
  void plant(int folders = kSweptFolders, int each = 1) const {
    for (int i = 0; i < folders; ++i) stdfs::create_directories(folder(i));
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      std::vector<palisor::backup::CopyRecord> held;  // never dropped: the child ends with _exit
      for (int n = 0; n < folders * each; ++n) {
        const int i = n % folders;
        auto record = palisor::backup::CopyRecord::write(palisor::fs::real_fs(), records(), folder(i), "backup.db");
        if (!record) ::_exit(1);
        for (const char* suffix : {"", "-journal"}) std::ofstream(folder(i) / (record->copy_name() + suffix)) << "copy";
        held.push_back(std::move(*record));
      }
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the copies could not be planted");
    }
  }
  std::size_t records_left() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(records())) ++count;
    return count;
  }
};

void BM_SweepEightFolders(benchmark::State& state) {
  SweepWorld world;
  for (auto _ : state) {
    world.plant();
    const auto start = std::chrono::steady_clock::now();
    const palisor::backup::CopySweep sweep =
        palisor::backup::sweep_copy_records(palisor::fs::real_fs(), world.records());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (sweep.removed != kSweptFolders) throw std::runtime_error("the sweep left copies");
  }
}
BENCHMARK(BM_SweepEightFolders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(20));

// 1,000 records of one folder, as the start's benchmark plants them (bench_startup).
void BM_SweepThousandRecordsOfOneFolder(benchmark::State& state) {
  SweepWorld world;
  for (auto _ : state) {
    world.plant(1, 1000);
    const auto start = std::chrono::steady_clock::now();
    const palisor::backup::CopySweep sweep =
        palisor::backup::sweep_copy_records(palisor::fs::real_fs(), world.records());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (sweep.removed != 1000) throw std::runtime_error("the sweep left copies");
  }
}
BENCHMARK(BM_SweepThousandRecordsOfOneFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

// The first `state.range(0)` folders (sorting first) hang; the time is until the others are swept.
void BM_SweepEightFoldersSomeHanging(benchmark::State& state) {
  const int hanging_folders = static_cast<int>(state.range(0));
  SweepWorld world;
  double held_in_start = 0;
  for (auto _ : state) {
    world.plant();
    palisor::fs::FaultyFs hanging;
    for (int i = 0; i < hanging_folders; ++i) {
      hanging.inject({.op = palisor::fs::FsOp::OpenFolderWithoutLinks, .path_pattern = "*/folder-" + std::to_string(i),
                      .error_number = 0, .hold = true});
    }
    const auto start = std::chrono::steady_clock::now();
    std::shared_future<palisor::backup::CopySweep> sweep =
        palisor::backup::start_copy_sweep(hanging, world.records(), std::chrono::system_clock::now());
    const auto bound = start + std::chrono::seconds(30);
    while (world.records_left() != static_cast<std::size_t>(hanging_folders)) {
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("the others were not swept");
      std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // What the start waits: its bound, since the hanging folders' answer never comes.
    const auto waited = std::chrono::steady_clock::now();
    (void)sweep.wait_for(palisor::backup::kStartSweepBound - std::chrono::duration_cast<std::chrono::milliseconds>(waited - start));
    held_in_start += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    hanging.release_held();
    if (sweep.get().removed != kSweptFolders) throw std::runtime_error("the sweep left copies");
  }
  state.counters["start_wait_ms"] =
      benchmark::Counter(held_in_start * 1000.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SweepEightFoldersSomeHanging)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));

}  // namespace
