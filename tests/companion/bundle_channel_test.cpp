// The bundle channel: unsafe tokens never reach the handler, the first message starts the worker
// (receiver and ticker) once, messages arrive in posting order, the ticker posts every 5 seconds
// of the runtime's clock, and the helper's chunk and abort lines become their messages.
#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/bundle_channel.hpp"
#include "core/child_log_rate.hpp"

#include "capture_sink.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

namespace palisor::companion {
namespace {

class BundleChannelTest : public ::testing::Test {
 protected:
  BundleChannelTest() {
    auto bridge = std::make_shared<BleBridgeState>();
    bridge->bundle_channel.ticker_clock = &clock;
    bridge->bundle_channel.handler = [this](TransferMessage message) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(message));
      arrived.notify_all();
    };
    registry->manage(bridge);
  }
  ~BundleChannelTest() override {
    stop_bundle_worker(app);
    runtime->shutdown();
  }
  // Waits (unbounded: the worker delivers in order) for `count` messages.
  std::vector<TransferMessage> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return seen.size() >= count; });
    return seen;
  }

  clock::ManualClock clock;
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  AppHandle app{registry, std::make_shared<testing::FakeShell>(), runtime, std::make_shared<const config::AppContext>()};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<TransferMessage> seen;
};

TEST_F(BundleChannelTest, UnsafeTokensAreDroppedWithTheSecurityWarning) {
  testing::ScopedCapture capture;
  const std::vector<std::string> unsafe = {"abcd.efgh", "abcd/efgh", "abcdefg", std::string(65, 'a'),
                                          "abcDefgh",  "_abc12345", "-abc12345"};
  for (const std::string& token : unsafe) {
    submit_transfer_message(app, transfer::Chunk{token, "journal.jsonl", "x", 0});
  }
  submit_transfer_message(app, transfer::MemberFailed{"a\"b", "m", "busy"});
  submit_transfer_message(app, transfer::Announce{{"abc12345", "d", 1, 1}});
  submit_transfer_message(app, transfer::Chunk{std::string(64, '9'), "journal.jsonl", "x", 0});
  submit_transfer_message(app, transfer::Reset{});
  const auto messages = wait_for(3);
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<transfer::Announce>(messages[0]));
  EXPECT_TRUE(std::holds_alternative<transfer::Chunk>(messages[1]));
  EXPECT_TRUE(std::holds_alternative<transfer::Reset>(messages[2]));
  const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::ble_bridge");
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(warnings[0], "SECURITY: dropping bundle event with unsafe token \"abcd.efgh\"");
  EXPECT_EQ(warnings[7], "SECURITY: dropping bundle event with unsafe token \"a\\\"b\"");
}

TEST_F(BundleChannelTest, OneWorkerDeliversInOrderAndTicksEveryFiveSeconds) {
  for (std::uint64_t i = 0; i < 1000; ++i) submit_transfer_message(app, transfer::Tick{i});
  auto messages = wait_for(1000);
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(std::get<transfer::Tick>(messages[i]).now, i);
  // The ticker's one timer (a second worker would add a second one).
  clock.wait_for_timers(1);
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(std::chrono::seconds(4));
  clock.advance(std::chrono::seconds(1));
  messages = wait_for(1001);
  EXPECT_TRUE(std::holds_alternative<transfer::Tick>(messages[1000]));
  clock.wait_for_timers(1);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(wait_for(1002).size(), 1002u);

  stop_bundle_worker(app);
  submit_transfer_message(app, transfer::Reset{});  // after the stop: dropped
  EXPECT_EQ(clock.pending_timers(), 0u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 1002u);
}

// Every bundle message comes from the helper's lines (the phone's through it), its link or the
// ticks after them: what the handler logs passes the helper's rate on the ticker's clock, so a
// flood of bundle events cannot flood the log, and an Error record draws on the reserve, which
// the chatter before it has not used up. The count of what was left out comes with the next window.
TEST_F(BundleChannelTest, WhatTheHandlerLogsPassesTheHelpersRate) {
  testing::ScopedCapture capture;
  app.try_state<BleBridgeState>()->bundle_channel.handler = [this](TransferMessage message) {
    if (std::holds_alternative<transfer::Reset>(message)) {
      for (int i = 0; i < 150; ++i) logging::warn(kBridgeTarget, "bundle: refused announcement {}", i);
      logging::error(kBridgeTarget, "bundle: envelope invalid");
    }
    std::lock_guard lock(mutex);
    seen.push_back(std::move(message));
    arrived.notify_all();
  };
  // Ticks come between: wait for the resets.
  const auto resets_handled = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] {
      return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const TransferMessage& message) {
               return std::holds_alternative<transfer::Reset>(message);
             })) >= count;
    });
  };
  submit_transfer_message(app, transfer::Reset{});
  resets_handled(1);
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget).size(), kChildLogRecords);
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kBridgeTarget),
            (std::vector<std::string>{"bundle: envelope invalid"}));
  clock.advance(kChildLogWindow);
  submit_transfer_message(app, transfer::Reset{});
  resets_handled(2);
  const auto reports = capture.sink().messages(logging::Level::Warn, kHelperLogTarget);
  EXPECT_EQ(reports, (std::vector<std::string>{"[palisor-ble-helper] 50 lines left out (more than 100 lines or 64 "
                                               "KiB in 10 s)"}));
}

TEST(BundleEventMessageTest, ReadsTheHelpersChunkAndAbortLines) {
  testing::ScopedCapture capture;
  auto chunk = bundle_event_message(nlohmann::json::parse(
      R"({"type":"l2cap_bundle_chunk","token":"t","member_id":"m","offset":8192,"data":"aGk=","gatt_ms":3})"));
  ASSERT_TRUE(chunk);
  const auto& read = std::get<transfer::Chunk>(*chunk);
  EXPECT_EQ(read.data, "hi");
  EXPECT_EQ(read.offset, 8192u);
  auto no_offset = bundle_event_message(nlohmann::json::parse(R"({"type":"l2cap_bundle_chunk","token":"t","member_id":"m","data":"aGk="})"));
  EXPECT_EQ(std::get<transfer::Chunk>(*no_offset).offset, 0u);
  EXPECT_FALSE(bundle_event_message(nlohmann::json::parse(R"({"type":"l2cap_bundle_chunk","token":"t","member_id":"m","data":"!!"})")));
  auto abort = bundle_event_message(nlohmann::json::parse(R"({"type":"l2cap_bundle_abort","token":"t","member_id":"m","reason":"timed out"})"));
  EXPECT_EQ(std::get<transfer::MemberFailed>(*abort).code, "io_error");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::ble_bridge"),
            (std::vector<std::string>{"bundle chunk base64 decode failed: length 2 is not a multiple of 4",
                                      R"(bundle abort token="t" member="m" reason="timed out")"}));
}

// At an exit the worker's stop has a limit: a receiver still busy with a message when it has
// passed is left running (and named), one that ends within it is joined.
TEST(BundleChannelStopTest, AReceiverStillBusyAtTheLimitIsLeftRunningAndOneThatEndsIsJoined) {
  for (const bool busy_past_the_limit : {true, false}) {
    SCOPED_TRACE(busy_past_the_limit ? "busy past the limit" : "ends within it");
    testing::ScopedCapture capture;
    clock::ManualClock clock;
    BleBridgeState bridge;
    bridge.bundle_channel.ticker_clock = &clock;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, release = false;
    // The receiver's copy of the handler goes when its thread has done with everything of this
    // scope (the clock of its log scope included): the last copy's end is the detached receiver's.
    struct LastCopy {
      std::promise<void> gone;
      ~LastCopy() { gone.set_value(); }
    };
    auto last_copy = std::make_shared<LastCopy>();
    std::future<void> handler_gone = last_copy->gone.get_future();
    bridge.bundle_channel.handler = [&, last_copy = std::move(last_copy)](TransferMessage) {
      std::unique_lock lock(mutex);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    };
    submit_transfer_message(bridge, transfer::Chunk{"abcd1234", "journal.jsonl", "x", 0});
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return started; });
    }
    bool ended = true;
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      stop_bundle_worker(bridge, std::chrono::seconds(2), &ended);
      returned = true;
    });
    if (busy_past_the_limit) {
      // The limit passes only as the clock moves: it moves until the stop has returned.
      for (int step = 0; step < 30000 && !returned.load(); ++step) {
        clock.advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!returned.load()) {
        ADD_FAILURE() << "the stop never returned while the clock passed its limit many times over";
        std::abort();  // the stopper still uses this scope
      }
      stopper.join();
      EXPECT_FALSE(ended);
      EXPECT_THAT(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
                  ::testing::Contains("the bundle receiver is still busy at exit; the program ends without it"));
    }
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
    if (!busy_past_the_limit) {
      stopper.join();
      EXPECT_TRUE(ended);
    }
    // A detached receiver ends by itself once released; nothing here goes before it has.
    {
      std::lock_guard lock(bridge.bundle_channel.mutex);
      bridge.bundle_channel.handler = nullptr;
    }
    if (handler_gone.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the released receiver never ended";
      std::abort();  // it still uses this scope
    }
  }
}

}  // namespace
}  // namespace palisor::companion
