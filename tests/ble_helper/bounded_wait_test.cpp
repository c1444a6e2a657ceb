// The bounded wait on the virtual clock: completion before the bound wins, a hang ends at 10 s
// with the operation cancelled (a refused cancellation is one warning), error and empty
// completions pass through, and an aborted wait cancels quietly.
#include "platform/await_bounded.hpp"
#include "platform/sim_platform.hpp"
#include "runtime/task.hpp"

#include "platform/clock/manual_clock.hpp"

#include "asio_runtime.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace palisor::ble_helper::ble {
namespace {

using std::chrono::seconds;

// Drives await_bounded over simulated operations while the test thread moves a manual clock, so a
// ten-second bound costs no real waiting. A run arms its timers, advances the clock, then joins
// the spawned task and compares its outcome, the cancel count and the warnings. The wait runs on
// the runtime's executor, so the sink appends under a mutex; the lines are read without it after
// the join. The sink keeps a pointer to its Warnings, which must therefore outlive the wait.
struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  WarningSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
};

// Folds a result into one string so that a table row can state it. The null branch keeps a null
// device that came through as a success apart from the error expected for it.
std::string text_of(const WaitResult<DevicePtr>& result) {
  if (!result) return wait_error_text(result.error());
  return *result ? "device" : "null";
}

// Serves as a non-null device to hand back; text_of tests the pointer and calls none of these
// methods.
class Device0 final : public Device {
 public:
  Result<std::string> device_id() const override { return std::string("d"); }
  Result<std::string> name() const override { return std::string("n"); }
  Result<bool> is_paired() const override { return true; }
  Result<AsyncOpPtr<UnpairStatus>> unpair() override { return std::unexpected(PlatformError{1, "x"}); }
  Result<AsyncOpPtr<ServicesQuery>> gatt_services(const std::string&) override { return std::unexpected(PlatformError{1, "x"}); }
  Result<SessionPtr> gatt_session() override { return std::unexpected(PlatformError{1, "x"}); }
  Result<CustomPairingPtr> custom_pairing() override { return std::unexpected(PlatformError{1, "x"}); }
  Result<bool> is_connected() const override { return true; }
  Result<std::uint64_t> add_connection_status_changed(std::function<void()>) override { return 1; }
  Result<void> remove_connection_status_changed(std::uint64_t) override { return {}; }
  Result<std::uint64_t> add_gatt_services_changed(std::function<void()>) override { return 1; }
  Result<void> remove_gatt_services_changed(std::uint64_t) override { return {}; }
  void close() override {}
};

TEST(BoundedWait, EndsByCompletionErrorOrDeadline) {
  struct Case {
    const char* name;
    bool hangs;
    bool refuse_cancel;
    std::optional<Result<DevicePtr>> completion;  // completes at 9 s with this
    std::string expected;
    int cancels;
    std::vector<std::string> warnings;
  };
  const PlatformError failure{0x80070005, "Access is denied."};
  // The two hang rows differ in whether the operation refuses its cancellation: both end with the
  // deadline's text and one cancel call, and the refusal adds one warning without changing the
  // result.
  const Case cases[] = {
      {"completion at 9 s wins", false, false, Result<DevicePtr>(std::make_shared<Device0>()), "device", 0, {}},
      {"hang times out and is cancelled", true, false, std::nullopt, "deadline has elapsed", 1, {}},
      {"refused cancel warns once",
       true,
       true,
       std::nullopt,
       "deadline has elapsed",
       1,
       {"warning: failed to cancel GATT operation: Unspecified error (0x80004005)"}},
      {"error completion", false, false, Result<DevicePtr>(std::unexpected(failure)), "Access is denied. (0x80070005)", 0, {}},
      {"completion without object", false, false, Result<DevicePtr>(DevicePtr{}), "no result object (0x00000000)", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AsioRuntime runtime;
    clock::ManualClock clock;
    Warnings warnings;
    auto op = SimOp<DevicePtr>::make(c.refuse_cancel);
    if (c.completion) op->complete_after(clock, seconds(9), *c.completion);
    auto task = rt::spawn_task(runtime.io().get_executor(), await_bounded<DevicePtr>(WaitContext{clock, warnings.sink()}, op));
    // A completing row has two timers, its completion at 9 s and the deadline at 10 s; a hanging
    // row has the deadline alone. Advancing before the deadline is armed would start the bound
    // late, at 9 s instead of 0.
    clock.wait_for_timers(c.completion ? 2 : 1);  // the deadline is armed
    clock.advance(seconds(9));
    if (!c.completion) {
      EXPECT_FALSE(task.finished());
      clock.advance(seconds(1));
    }
    std::promise<rt::Outcome<WaitResult<DevicePtr>>> done;
    task.async_join([&done](std::error_code, rt::Outcome<WaitResult<DevicePtr>> o) { done.set_value(std::move(o)); });
    auto outcome = done.get_future().get();
    EXPECT_EQ(text_of(std::get<0>(outcome)), c.expected);
    EXPECT_EQ(op->cancel_calls(), c.cancels);
    EXPECT_EQ(warnings.lines, c.warnings);
  }
}

TEST(BoundedWait, TheBoundRunsFromTheFirstPollAndAnAbortCancelsQuietly) {
  testing::AsioRuntime runtime;
  clock::ManualClock clock;
  Warnings warnings;
  // Refusing the cancellation gives the empty warnings below their meaning: at a deadline the same
  // refusal is reported.
  auto op = SimOp<int>::make(/*refuse_cancel=*/true);
  auto waiting = await_bounded<int>(WaitContext{clock, warnings.sink()}, op);
  clock.advance(seconds(30));  // before the wait runs: not counted
  auto task = rt::spawn_task(runtime.io().get_executor(), std::move(waiting));
  clock.wait_for_timers(1);
  // The clock now reads 39 s but the wait is 9 s old; had the earlier 30 s counted, the task would
  // be finished here.
  clock.advance(seconds(9));
  EXPECT_FALSE(task.finished());
  task.abort();
  std::promise<rt::Outcome<WaitResult<int>>> done;
  task.async_join([&done](std::error_code, rt::Outcome<WaitResult<int>> o) { done.set_value(std::move(o)); });
  EXPECT_TRUE(std::holds_alternative<rt::Cancelled>(done.get_future().get()));
  EXPECT_EQ(op->cancel_calls(), 1);
  EXPECT_TRUE(warnings.lines.empty());
  // The abort must also withdraw the deadline timer, which had 1 s left.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace palisor::ble_helper::ble
