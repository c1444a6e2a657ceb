// Starts asked while one is in progress hold no thread of the blocking pool while they wait: one
// for the same runtime takes the answer of the start in progress, one for another runtime runs in
// its turn unless a stop came after it was asked. Token counts behind a start that fails all get
// its answer after that one start, and a count after it starts the program anew.
#include "sidecar_world.hpp"

#include "models/builtin_catalogue.hpp"
#include "models/model_catalogue.hpp"
#include "serving_world.hpp"
#include "sidecar/control_commands.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/token_count.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;
using models::SidecarRuntime;
using testing::SidecarWorld;

// The answers of the starts, in the order they came.
struct StartAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::expected<void, std::string>>> got;

  StartDone slot(int number) {
    return [this, number](std::expected<void, std::string> answer) {
      std::lock_guard lock(mutex);
      got.emplace_back(number, std::move(answer));
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return got.size() >= count; });
  }
};

int spawns_of(const SidecarWorld& world) {
  const auto lines = world.diagnostics();
  return static_cast<int>(
      std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("[sidecar] spawning "); }));
}

TEST(SidecarStartQueueTest, QueuedStartsHoldNoThreadAndEachIsAnswered) {
  enum class Meanwhile { Nothing, StopSidecar, ProgramStop };
  struct Row {
    const char* name;
    Meanwhile meanwhile;
    std::expected<void, std::string> other_runtime_answer;
  };
  const std::expected<void, std::string> stopped = std::unexpected(std::string(kStoppedDuringStart));
  // Mlx has no program on this platform: its start, when it runs, fails before it spawns anything.
  const std::expected<void, std::string> ran = std::unexpected(std::string(kGenericStartFailure));
  const Row rows[] = {
      {"the start of another runtime runs in its turn", Meanwhile::Nothing, ran},
      {"a stop ends the start of another runtime", Meanwhile::StopSidecar, stopped},
      {"the program's stop ends the start of another runtime", Meanwhile::ProgramStop, stopped},
  };
  constexpr int kJoining = 3;  // one more than the blocking pool has threads
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SidecarWorld world(SidecarWorld::ClockKind::Manual, RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
    world.state().settings.stop_grace = 0ms;
    SidecarWorld::script("sleep 600000\nhello\nserve");  // the first start's child stays silent
    StartAnswers answers;
    start_inference_sidecar(world.app(), SidecarRuntime::LlamaCpp, answers.slot(0));
    ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] spawning (LlamaCpp): "));
    world.manual_clock().wait_for_timers(1);  // the hello wait
    for (int i = 1; i <= kJoining; ++i) {
      start_inference_sidecar(world.app(), SidecarRuntime::LlamaCpp, answers.slot(i));
    }
    start_inference_sidecar(world.app(), SidecarRuntime::Mlx, answers.slot(kJoining + 1));
    // Expectations, not assertions, from here until the clock ends the first start: the world's end
    // waits for that start.
    EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] start waits for the start in progress and takes its answer",
                                          kJoining));
    EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] start waits for the start in progress", kJoining + 1));

    EXPECT_TRUE(world.blocking_job_runs())
        << "another blocking job did not run while the starts waited for their turn";
    {
      std::lock_guard lock(answers.mutex);
      EXPECT_TRUE(answers.got.empty()) << "nothing answers before the start in progress ends";
    }

    SidecarWorld::script("hello\nserve");  // what a later child would be: quick to start
    if (row.meanwhile == Meanwhile::StopSidecar) stop_sidecar(world.state(), world.app());
    if (row.meanwhile == Meanwhile::ProgramStop) world.app().runtime().request_stop();
    world.manual_clock().advance(60s);
    ASSERT_TRUE(answers.wait_for(kJoining + 2)) << "the queued starts were not all answered";
    // Each answers on a job of its own, so the answers may come in any order.
    std::ranges::sort(answers.got, {}, [](const auto& answer) { return answer.first; });
    for (int i = 0; i <= kJoining + 1; ++i) ASSERT_EQ(answers.got[i].first, i) << "a start answered twice";
    // Those asked before the stop take the answer of the start they waited for, whatever came later.
    for (int i = 0; i <= kJoining; ++i) {
      EXPECT_EQ(answers.got[i].second, std::unexpected(std::string(kGenericStartFailure))) << "start " << i;
    }
    EXPECT_EQ(answers.got[kJoining + 1].second, row.other_runtime_answer);
    EXPECT_EQ(spawns_of(world), 1);
  }
}

// The built-in base models with a registry that lists nothing, so a count needs no lease.
const models::ModelCatalogue& counting_catalogue() {
  static const models::ModelCatalogue catalogue =
      *models::ModelCatalogue::load(R"({"schema_version":1,"adapters":[],"composites":[],"policy_packs":[]})",
                                    models::builtin_model_catalogue());
  return catalogue;
}

// The answers of the counts, by number.
struct CountAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, std::expected<std::uint64_t, std::string>> got;
  int repeated = 0;

  CountDone slot(int number) {
    return [this, number](std::expected<std::uint64_t, std::string> answer) {
      std::lock_guard lock(mutex);
      repeated += !got.emplace(number, std::move(answer)).second;
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return got.size() >= count; });
  }
};

// A program that never says hello: every count asked while its start is in progress gets that
// start's failure once the hello's time-out passes on the clock, after that one start; the
// program's standard error shows how often the stand-in ran. A count asked after it starts anew.
TEST(SidecarStartQueueTest, CountsBehindAStartThatFailsTakeItsAnswerAfterOneStart) {
  constexpr int kCounts = 63;
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  testing::ServingWorld serving;
  serving.put_base("qwen3.5:4b");
  SidecarWorld::script("err stand-in started\nsleep 600000\nhello\nserve");
  CountAnswers answers;
  const auto count = [&](int number) {
    count_tokens(world.shared_state(), world.app(), counting_catalogue(), std::to_string(number), "qwen3.5:4b",
                 answers.slot(number), serving.io);
  };
  count(0);
  ASSERT_TRUE(world.wait_for_diagnostic("[palisor-infer] stand-in started"));
  world.manual_clock().wait_for_timers(1);  // the hello wait
  for (int number = 1; number < kCounts; ++number) count(number);
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] start waits for the start in progress and takes its answer",
                                        kCounts - 1));
  {
    std::lock_guard lock(answers.mutex);
    EXPECT_TRUE(answers.got.empty()) << "a count answered before the start it waits for";
  }
  SidecarWorld::script("err stand-in started\nhello\nserve\necho_prompt");  // the next start's program
  world.manual_clock().advance(60s);
  ASSERT_TRUE(answers.wait_for(kCounts)) << "not every count was answered";
  {
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.repeated, 0) << "a count was answered twice";
    for (const auto& [number, answer] : answers.got) {
      EXPECT_EQ(answer, std::unexpected(std::string(kGenericStartFailure))) << "count " << number;
    }
  }
  const auto started = [&] {
    const auto lines = world.diagnostics();
    return std::ranges::count(lines, std::string("[palisor-infer] stand-in started"));
  };
  EXPECT_EQ(started(), 1);
  EXPECT_EQ(spawns_of(world), 1);

  count(kCounts);
  ASSERT_TRUE(answers.wait_for(kCounts + 1)) << "the count after the failed start was not answered";
  std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.got.at(kCounts), static_cast<std::uint64_t>(kCounts));
  EXPECT_EQ(spawns_of(world), 2);
  // The stand-in's standard error is read on a thread of its own: its line may follow the answer.
  EXPECT_TRUE(world.wait_for_diagnostic("[palisor-infer] stand-in started", 2));
  EXPECT_EQ(started(), 2);
}

}  // namespace
}  // namespace palisor::sidecar
