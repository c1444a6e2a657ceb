// The turn queue against a mutex and condition variable doing the same: a million turns, each an
// enqueue (a place taken in first-come order) and a release, on one thread (the permit always free)
// and on four threads at once (every turn contended). The baseline is the fair lock one builds from
// a mutex and a condition variable: a ticket taken under the mutex, a wait until it is served, and
// a release that serves the next ticket and wakes the waiters.
#include "bench/iterations.hpp"
#include "core/turn_queue.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kTurns = 1'000'000;
constexpr int kThreads = 4;

class TicketLock {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t mine = next_++;
    served_.wait(lock, [&] { return serving_ == mine; });
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      ++serving_;
    }
    served_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable served_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// Runs `turns` on each of `threads` threads at once.
template <class Turns>
void on_threads(int threads, Turns turns) {
  std::vector<std::thread> running;
  running.reserve(threads);
  for (int i = 0; i < threads; ++i) running.emplace_back(turns, kTurns / threads);
  for (auto& thread : running) thread.join();
}

void BM_TurnQueueOneThread(benchmark::State& state) {
  const auto queue = palisor::TurnQueue::make();
  for (auto _ : state) {
    std::int64_t admitted = 0;
    for (int i = 0; i < kTurns; ++i) {
      (void)queue->acquire([&admitted](palisor::TurnQueue::Permit) { ++admitted; });
    }
    benchmark::DoNotOptimize(admitted);
  }
  state.SetItemsProcessed(state.iterations() * kTurns);
}

void BM_MutexConditionOneThread(benchmark::State& state) {
  TicketLock lock;
  for (auto _ : state) {
    std::int64_t admitted = 0;
    for (int i = 0; i < kTurns; ++i) {
      lock.acquire();
      ++admitted;
      lock.release();
    }
    benchmark::DoNotOptimize(admitted);
  }
  state.SetItemsProcessed(state.iterations() * kTurns);
}

void BM_TurnQueueFourThreads(benchmark::State& state) {
  const auto queue = palisor::TurnQueue::make();
  for (auto _ : state) {
    std::atomic<std::int64_t> admitted{0};
    on_threads(kThreads, [&](int turns) {
      for (int i = 0; i < turns; ++i) {
        (void)queue->acquire(
            [&admitted](palisor::TurnQueue::Permit) { admitted.fetch_add(1, std::memory_order_relaxed); });
      }
    });
    // Every waiter has run once every thread's last call has returned.
    if (admitted.load() != kTurns) state.SkipWithError("a turn was not given");
  }
  state.SetItemsProcessed(state.iterations() * kTurns);
}

void BM_MutexConditionFourThreads(benchmark::State& state) {
  TicketLock lock;
  for (auto _ : state) {
    std::int64_t admitted = 0;
    on_threads(kThreads, [&](int turns) {
      for (int i = 0; i < turns; ++i) {
        lock.acquire();
        ++admitted;
        lock.release();
      }
    });
    if (admitted != kTurns) state.SkipWithError("a turn was not given");
  }
  state.SetItemsProcessed(state.iterations() * kTurns);
}

}  // namespace

BENCHMARK(BM_TurnQueueOneThread)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));
BENCHMARK(BM_MutexConditionOneThread)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5));
BENCHMARK(BM_TurnQueueFourThreads)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5))->UseRealTime();
BENCHMARK(BM_MutexConditionFourThreads)->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(5))->UseRealTime();
