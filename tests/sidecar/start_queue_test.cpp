// Starts queued behind the start in progress hold no thread of the blocking pool while they wait,
// run one by one once it ends, and a stop made meanwhile ends each of them without a start.
#include "sidecar_world.hpp"

#include "sidecar/control_commands.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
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

TEST(SidecarStartQueueTest, QueuedStartsHoldNoThreadAndEachIsAnswered) {
  enum class Meanwhile { Nothing, StopSidecar, ProgramStop };
  struct Row {
    const char* name;
    Meanwhile meanwhile;
    std::expected<void, std::string> queued_answer;
    int spawned;
  };
  const std::expected<void, std::string> stopped = std::unexpected(std::string(kStoppedDuringStart));
  const Row rows[] = {
      {"the queued starts run in turn", Meanwhile::Nothing, {}, 2},
      {"a stop ends the queued starts", Meanwhile::StopSidecar, stopped, 1},
      {"the program's stop ends the queued starts", Meanwhile::ProgramStop, stopped, 1},
  };
  constexpr int kQueued = 3;  // one more than the blocking pool has threads
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SidecarWorld world(SidecarWorld::ClockKind::Manual, RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
    world.state().settings.stop_grace = 0ms;
    SidecarWorld::script("sleep 600000\nhello\nserve");  // the first start's child stays silent
    StartAnswers answers;
    start_inference_sidecar(world.app(), SidecarRuntime::LlamaCpp, answers.slot(0));
    ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] spawning (LlamaCpp): "));
    world.manual_clock().wait_for_timers(1);  // the hello wait
    for (int i = 1; i <= kQueued; ++i) start_inference_sidecar(world.app(), SidecarRuntime::LlamaCpp, answers.slot(i));
    // Expectations, not assertions, from here until the clock ends the first start: the world's end
    // waits for that start.
    EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] start waits for the start in progress", kQueued));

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
    ASSERT_TRUE(answers.wait_for(kQueued + 1)) << "the queued starts were not all answered";
    // A start lets the next one in before it answers, so the answers may come in any order.
    std::ranges::sort(answers.got, {}, [](const auto& answer) { return answer.first; });
    for (int i = 0; i <= kQueued; ++i) ASSERT_EQ(answers.got[i].first, i) << "a start answered twice";
    EXPECT_EQ(answers.got[0].second, std::unexpected(std::string(kGenericStartFailure)));
    for (int i = 1; i <= kQueued; ++i) EXPECT_EQ(answers.got[i].second, row.queued_answer) << "start " << i;
    const auto lines = world.diagnostics();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("[sidecar] spawning "); }),
              row.spawned);
  }
}

}  // namespace
}  // namespace palisor::sidecar
