// The helper supervisor's phase machine and loop against recording ports: back-off, the queue of
// lines while the helper is down, "set_pin" first, the ready bound, stale events and the
// session-open watchdog.
#include "companion/driver_supervisor.hpp"

#include "capture_sink.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

namespace palisor::companion {
namespace {

using namespace std::chrono_literals;
using testing::ScopedCapture;

struct Delayed {
  clock::Duration delay;
  DriverMessage message;
};

class RecordingPorts final : public DriverPorts {
 public:
  std::expected<void, std::string> spawn_helper() override {
    ++spawns;
    if (spawn_error) return std::unexpected(*spawn_error);
    return {};
  }
  void kill_helper(bool drop) override { kills.push_back(drop); }
  HelperInput send_helper_line(const std::string& line) override {
    if (sent.size() >= input_room) return HelperInput::Full;
    sent.push_back(line);
    return HelperInput::Taken;
  }
  void emit(const std::string& event, const OrderedJson& payload) override {
    events.push_back(event + " " + payload.dump());
  }
  void post(DriverMessage message) override { posted.push_back(std::move(message)); }
  void post_after(clock::Duration delay, DriverMessage message) override {
    timers.push_back({delay, std::move(message)});
  }
  void request_set_pin(std::uint64_t start) override { pin_requests.push_back(start); }
  bool is_current_link_generation(std::uint64_t generation) override { return generation == current_generation; }
  std::optional<bool> phone_connected() override { return connected; }
  void phone_disconnected() override { ++disconnects; }
  void bundle_tick(clock::SteadyTime) override { ++bundle_ticks; }
  clock::SteadyTime now() override { return now_at; }

  // Hands every message posted at once back to the supervisor.
  void drain(DriverSupervisor& supervisor) {
    while (!posted.empty()) {
      DriverMessage next = std::move(posted.front());
      posted.erase(posted.begin());
      supervisor.handle(std::move(next));
    }
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (event.starts_with("companion:driver_status ")) out.push_back(event.substr(24));
    }
    return out;
  }

  int spawns = 0;
  std::optional<std::string> spawn_error;
  std::vector<bool> kills;
  std::vector<std::string> sent;
  std::size_t input_room = std::numeric_limits<std::size_t>::max();  // lines the helper's input takes
  std::vector<std::string> events;
  std::vector<DriverMessage> posted;
  std::vector<Delayed> timers;
  std::vector<std::uint64_t> pin_requests;
  std::uint64_t current_generation = 1;
  std::optional<bool> connected = false;
  int disconnects = 0;
  int bundle_ticks = 0;
  clock::SteadyTime now_at{};
};

DriverMessage ready(std::uint64_t generation = 1) { return driver::StampedLink{generation, LinkEvent::HelperReady}; }
DriverMessage exited(std::uint64_t generation = 1) { return driver::StampedLink{generation, LinkEvent::HelperExited}; }

// Brings the supervisor to running with the set_pin line delivered.
void make_running(DriverSupervisor& supervisor, RecordingPorts& ports, std::uint64_t start = 1) {
  supervisor.handle(driver::Start{});
  supervisor.handle(ready(ports.current_generation));
  supervisor.handle(driver::SetPinReady{start, std::string(kUnpinnedSetPin)});
}

TEST(DriverPhaseTest, TransitionsFollowTheTable) {
  using K = PhaseKind;
  using I = DriverInput;
  using A = DriverAction;
  struct Row {
    K from;
    I input;
    K to;
    A action;
  };
  const Row rows[] = {
      {K::Idle, I::Start, K::Spawning, A::Spawn},          {K::Idle, I::HelperReady, K::Idle, A::None},
      {K::Idle, I::HelperExited, K::Idle, A::None},        {K::Idle, I::Shutdown, K::ShuttingDown, A::None},
      {K::Idle, I::RetryNow, K::Idle, A::None},            {K::Spawning, I::Start, K::Spawning, A::None},
      {K::Spawning, I::HelperReady, K::Running, A::None},  {K::Spawning, I::HelperExited, K::BackingOff, A::BackOff},
      {K::Spawning, I::Shutdown, K::ShuttingDown, A::Kill}, {K::Spawning, I::RetryNow, K::Spawning, A::None},
      {K::Running, I::Start, K::Running, A::None},         {K::Running, I::HelperReady, K::Running, A::None},
      {K::Running, I::HelperExited, K::BackingOff, A::BackOff}, {K::Running, I::Shutdown, K::ShuttingDown, A::Kill},
      {K::Running, I::RetryNow, K::Running, A::None},      {K::BackingOff, I::Start, K::BackingOff, A::None},
      {K::BackingOff, I::HelperReady, K::BackingOff, A::None}, {K::BackingOff, I::HelperExited, K::BackingOff, A::None},
      {K::BackingOff, I::Shutdown, K::ShuttingDown, A::None}, {K::BackingOff, I::RetryNow, K::Spawning, A::Spawn},
      {K::ShuttingDown, I::Start, K::ShuttingDown, A::None}, {K::ShuttingDown, I::RetryNow, K::ShuttingDown, A::None},
  };
  for (const Row& row : rows) {
    std::uint32_t attempt = 2;
    const DriverStep step = advance_driver(DriverPhase{row.from, 0, 0ms}, attempt, row.input);
    SCOPED_TRACE(std::string(phase_name(row.from)) + " input " + std::to_string(static_cast<int>(row.input)));
    EXPECT_EQ(step.phase.kind, row.to);
    EXPECT_EQ(step.action, row.action);
    EXPECT_EQ(step.status.has_value(), row.from != row.to);
  }
}

TEST(DriverPhaseTest, BackOffCounterSaturatesAndReadyResetsIt) {
  std::uint32_t attempt = 0xFFFFFFFFu;
  DriverStep step = advance_driver(DriverPhase{PhaseKind::Running}, attempt, DriverInput::HelperExited);
  EXPECT_EQ(attempt, 0xFFFFFFFFu);
  EXPECT_EQ(step.status->dump(), R"({"phase":"backing_off","attempt":4294967295,"wait_ms":30000})");
  advance_driver(DriverPhase{PhaseKind::Spawning}, attempt, DriverInput::HelperReady);
  EXPECT_EQ(attempt, 0u);
}

TEST(DriverSupervisorTest, FailedStartsWaitLongerEachTimeUpToThirtySeconds) {
  ScopedCapture capture;
  RecordingPorts ports;
  ports.spawn_error = "BLE helper binary not found at: /opt/palisor/palisor-ble-helper";
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(driver::Start{});
  for (int i = 0; i < 7; ++i) {
    ports.drain(supervisor);
    ASSERT_EQ(supervisor.phase().kind, PhaseKind::BackingOff);
    supervisor.handle(driver::RetryNow{});
  }
  ports.drain(supervisor);
  EXPECT_EQ(ports.spawns, 8);
  std::vector<std::int64_t> waits;
  for (const auto& timer : ports.timers) {
    EXPECT_TRUE(std::holds_alternative<driver::RetryNow>(timer.message));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(timer.delay).count());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  const auto statuses = ports.statuses();
  ASSERT_EQ(statuses.size(), 16u);  // spawning, backing_off per attempt: a second Start emitted nothing
  EXPECT_EQ(statuses[0], R"({"phase":"spawning"})");
  EXPECT_EQ(statuses[1], R"({"phase":"backing_off","attempt":1,"wait_ms":1000})");
  EXPECT_EQ(statuses[11], R"({"phase":"backing_off","attempt":6,"wait_ms":30000})");
  const auto errors = capture.sink().messages(logging::Level::Error, kBridgeTarget);
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors[0], "spawn failed: BLE helper binary not found at: /opt/palisor/palisor-ble-helper");
}

TEST(DriverSupervisorTest, HelperCrashingAfterReadyRestartsAfterOneSecond) {
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(exited());
  supervisor.handle(driver::RetryNow{});
  supervisor.handle(exited());
  supervisor.handle(driver::RetryNow{});
  supervisor.handle(ready());
  supervisor.handle(exited());
  EXPECT_EQ(ports.statuses().back(), R"({"phase":"backing_off","attempt":1,"wait_ms":1000})");
}

TEST(DriverSupervisorTest, ARunningHelpersExitResetsTheBundleTransfersLikeALostLink) {
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(exited());  // never ready: it had no phone link
  EXPECT_EQ(ports.disconnects, 0);
  supervisor.handle(driver::RetryNow{});
  supervisor.handle(ready());
  supervisor.handle(exited());
  EXPECT_EQ(ports.disconnects, 1);
}

TEST(DriverSupervisorTest, QueuedLinesFollowSetPinAndOverflowDropsTheOldest) {
  ScopedCapture capture;
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(driver::Line{"not json"});
  for (int i = 1; i <= 32; ++i) supervisor.handle(driver::Line{R"({"type":"t)" + std::to_string(i) + R"("})"});
  supervisor.handle(driver::Line{R"({"type":"a\"b"})"});
  EXPECT_EQ(supervisor.pending_outbound().size(), 32u);
  const auto warnings = capture.sink().messages(logging::Level::Warn, kBridgeTarget);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "pending_outbound at cap (32); dropping oldest: type=None bytes=8");
  EXPECT_EQ(warnings[1], R"(pending_outbound at cap (32); dropping oldest: type=Some("t1") bytes=13)");

  supervisor.handle(ready());
  ASSERT_EQ(ports.pin_requests, (std::vector<std::uint64_t>{1}));
  // A line that comes while the record loads waits behind set_pin.
  supervisor.handle(driver::Line{R"({"type":"late"})"});
  EXPECT_TRUE(ports.sent.empty());
  supervisor.handle(driver::SetPinReady{1, R"({"device_id":"AA","name":"P","type":"set_pin"})"});
  // The bound's unpinned line for the same start comes later and is ignored.
  supervisor.handle(driver::SetPinReady{1, std::string(kUnpinnedSetPin)});
  // The late line pushed t2 out of the full queue.
  ASSERT_EQ(ports.sent.size(), 33u);
  EXPECT_EQ(ports.sent[0], R"({"device_id":"AA","name":"P","type":"set_pin"})");
  EXPECT_EQ(ports.sent[1], R"({"type":"t3"})");
  EXPECT_EQ(ports.sent[31], R"({"type":"a\"b"})");
  EXPECT_EQ(ports.sent[32], R"({"type":"late"})");
  EXPECT_TRUE(supervisor.pending_outbound().empty());
  supervisor.handle(driver::Line{"direct"});
  EXPECT_EQ(ports.sent.back(), "direct");
}

TEST(DriverSupervisorTest, DroppingSealedLinesKeepsTheOthersInOrder) {
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(driver::Line{"plain-1"});
  supervisor.handle(driver::Line{"sealed-1", true});
  supervisor.handle(driver::Line{"plain-2"});
  supervisor.handle(driver::Line{"sealed-2", true});
  supervisor.handle(driver::DropSealedLines{});
  supervisor.handle(driver::Line{"sealed-3", true});
  make_running(supervisor, ports);
  EXPECT_EQ(ports.sent, (std::vector<std::string>{std::string(kUnpinnedSetPin), "plain-1", "plain-2", "sealed-3"}));
}

TEST(DriverSupervisorTest, SessionClosedDiscardsQueuedLines) {
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(driver::Line{"one"});
  supervisor.handle(driver::SessionClosed{});
  make_running(supervisor, ports);
  EXPECT_EQ(ports.sent, (std::vector<std::string>{std::string(kUnpinnedSetPin)}));
}

TEST(DriverSupervisorTest, HelperSilentPastTheReadyBoundIsKilledAndCountsAsFailedStart) {
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  ASSERT_EQ(ports.timers.size(), 1u);
  EXPECT_EQ(ports.timers[0].delay, kReadyBound);
  // A deadline of an older start changes nothing.
  supervisor.handle(driver::ReadyDeadline{0});
  EXPECT_TRUE(ports.kills.empty());
  supervisor.handle(std::move(ports.timers[0].message));
  EXPECT_EQ(ports.kills, (std::vector<bool>{false}));
  supervisor.handle(exited());
  EXPECT_EQ(supervisor.phase().kind, PhaseKind::BackingOff);
  EXPECT_EQ(supervisor.phase().attempt, 1u);
  // After a ready the same bound does not kill.
  supervisor.handle(driver::RetryNow{});
  supervisor.handle(ready());
  supervisor.handle(driver::ReadyDeadline{2});
  EXPECT_EQ(ports.kills.size(), 1u);
}

// A running helper whose input holds its bound reads nothing: it is killed once per start, as a
// hung helper, and its exit backs off and restarts it like any other.
TEST(DriverSupervisorTest, AHelperWhoseInputIsFullIsKilledOnceAsHungAndRestarted) {
  ScopedCapture capture;
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  make_running(supervisor, ports);
  ports.input_room = 2;
  supervisor.handle(driver::Line{R"({"type":"fits"})"});
  EXPECT_TRUE(ports.kills.empty());
  for (int i = 0; i < 3; ++i) supervisor.handle(driver::Line{R"({"type":"cancel_pairing"})"});
  EXPECT_EQ(ports.kills, (std::vector<bool>{false})) << "one kill for the start, however many lines follow";
  const auto warnings = capture.sink().messages(logging::Level::Warn, kBridgeTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "helper reads no input (256 lines or 1024 KiB wait for it); killing it as hung");
  supervisor.handle(exited());
  ASSERT_EQ(supervisor.phase().kind, PhaseKind::BackingOff);
  EXPECT_EQ(supervisor.phase().attempt, 1u);
  supervisor.handle(driver::RetryNow{});
  ports.current_generation = 2;
  ports.sent.clear();
  ports.input_room = 1;
  supervisor.handle(ready(2));
  supervisor.handle(driver::SetPinReady{2, std::string(kUnpinnedSetPin)});
  supervisor.handle(driver::Line{R"({"type":"again"})"});
  EXPECT_EQ(ports.kills.size(), 2u) << "the next start's helper is judged afresh";
}

TEST(DriverSupervisorTest, EventsOfAnOlderHelperAreIgnored) {
  RecordingPorts ports;
  ports.current_generation = 2;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(ready(1));
  EXPECT_EQ(supervisor.phase().kind, PhaseKind::Spawning);
  supervisor.handle(ready(2));
  supervisor.handle(exited(1));
  EXPECT_EQ(supervisor.phase().kind, PhaseKind::Running);
  supervisor.handle(driver::StampedLink{1, LinkEvent::PhoneDisconnected});
  EXPECT_EQ(ports.disconnects, 0);
  supervisor.handle(driver::StampedLink{2, LinkEvent::PhoneDisconnected});
  EXPECT_EQ(ports.disconnects, 1);
}

TEST(DriverSupervisorTest, ShutdownKillsARunningHelperAndEndsTheLoop) {
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  make_running(supervisor, ports);
  EXPECT_FALSE(supervisor.handle(driver::Shutdown{}));
  EXPECT_EQ(ports.kills, (std::vector<bool>{true}));
  EXPECT_EQ(ports.statuses().back(), R"({"phase":"shutting_down"})");

  RecordingPorts backing;
  DriverSupervisor other(backing);
  other.handle(driver::Start{});
  other.handle(exited());
  EXPECT_FALSE(other.handle(driver::Shutdown{}));
  EXPECT_TRUE(backing.kills.empty());
}

// The watchdog: only the timer of the latest arming decides; a session opened while the helper
// is spawning is armed at ready.
TEST(SessionWatchdogTest, ReopenWithinTheWindowLetsOnlyTheSecondTimerDecide) {
  ScopedCapture capture;
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  make_running(supervisor, ports);
  const clock::SteadyTime t0 = ports.now_at;
  supervisor.handle(driver::SessionOpened{});
  ports.now_at = t0 + 3s;
  supervisor.handle(driver::SessionClosed{});
  ports.now_at = t0 + 5s;
  supervisor.handle(driver::SessionOpened{});
  ports.now_at = t0 + 10s;
  supervisor.handle(driver::WatchdogTick{});  // the first arming's timer
  EXPECT_TRUE(ports.kills.empty());
  ports.now_at = t0 + 15s;
  supervisor.handle(driver::WatchdogTick{});
  EXPECT_EQ(ports.kills, (std::vector<bool>{false}));
  EXPECT_EQ(ports.bundle_ticks, 2);
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            (std::vector<std::string>{
                "watchdog deadline expired — no Connected edge within 10s of session open; killing helper"}));
  // Expired: disarmed until the next open.
  ports.now_at = t0 + 40s;
  supervisor.handle(driver::WatchdogTick{});
  EXPECT_EQ(ports.kills.size(), 1u);
}

TEST(SessionWatchdogTest, OpenedWhileSpawningArmsAtReadyEvenWithAPhone) {
  RecordingPorts ports;
  ports.connected = true;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  supervisor.handle(driver::SessionOpened{});
  const auto timers_before = ports.timers.size();
  supervisor.handle(ready());
  std::size_t watchdog_timers = 0;
  for (std::size_t i = timers_before; i < ports.timers.size(); ++i) {
    if (std::holds_alternative<driver::WatchdogTick>(ports.timers[i].message)) ++watchdog_timers;
  }
  EXPECT_EQ(watchdog_timers, 1u);
  // Opened again with a phone connected while running: no timer.
  const auto before = ports.timers.size();
  supervisor.handle(driver::SessionOpened{});
  EXPECT_EQ(ports.timers.size(), before);
  // A connected edge disarms.
  supervisor.handle(driver::StampedLink{1, LinkEvent::PhoneConnected});
  ports.now_at += 20s;
  supervisor.handle(driver::WatchdogTick{});
  EXPECT_TRUE(ports.kills.empty());
}

}  // namespace
}  // namespace palisor::companion
