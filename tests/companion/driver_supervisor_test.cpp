// The helper supervisor's phase machine and loop against recording ports: back-off, the queue of
// lines while the helper is down, "set_pin" first, the ready bound, stale events and the
// session-open watchdog.
#include "companion/driver_supervisor.hpp"

#include "capture_sink.hpp"
#include "child_io/writer_progress.hpp"

#include <gtest/gtest.h>

#include <functional>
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
  std::expected<void, HelperSpawnFailure> spawn_helper() override {
    ++spawns;
    if (spawn_error) return std::unexpected(*spawn_error);
    return {};
  }
  void kill_helper(bool drop) override { kills.push_back(drop); }
  void stop_helper(clock::Duration grace) override { stops.push_back(grace); }
  HelperInput send_helper_line(const std::string& line) override {
    if (sent.size() >= input_room) return HelperInput::Full;
    sent.push_back(line);
    return HelperInput::Taken;
  }
  // On the manual clock when the input is busy since a known time, else as `stalled` says.
  bool helper_input_stalled() override {
    return busy_since ? now_at - *busy_since >= child_io::kStalledPipeBound : stalled;
  }
  bool helper_input_busy() override { return busy_since.has_value(); }
  std::uint64_t helper_input_read() override { return input_read; }
  void rated_record(ScopeBudget budget, logging::Level level, const std::string& message) override {
    rated.push_back({budget, message});
    logging::log(level, kBridgeTarget, "{}", message);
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
  std::optional<HelperSpawnFailure> spawn_error;
  std::vector<bool> kills;
  std::vector<clock::Duration> stops;  // the grace of each stop
  std::vector<std::string> sent;
  std::size_t input_room = std::numeric_limits<std::size_t>::max();  // lines the helper's input takes
  bool stalled = true;  // the helper's pipe has taken nothing for the bound
  std::uint64_t input_read = 0;  // bytes of the current helper's input it has read
  std::optional<clock::SteadyTime> busy_since;  // since when the pipe has taken nothing
  std::vector<std::pair<ScopeBudget, std::string>> rated;  // the records written through the rate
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
      {K::Unavailable, I::Start, K::Spawning, A::Spawn},   {K::Unavailable, I::HelperReady, K::Unavailable, A::None},
      {K::Unavailable, I::HelperExited, K::Unavailable, A::None}, {K::Unavailable, I::Shutdown, K::ShuttingDown, A::None},
      {K::Unavailable, I::RetryNow, K::Unavailable, A::None},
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

TEST(DriverPhaseTest, BackOffCounterSaturatesAndReadyKeepsIt) {
  std::uint32_t attempt = 0xFFFFFFFFu;
  DriverStep step = advance_driver(DriverPhase{PhaseKind::Running}, attempt, DriverInput::HelperExited);
  EXPECT_EQ(attempt, 0xFFFFFFFFu);
  EXPECT_EQ(step.status->dump(), R"({"phase":"backing_off","attempt":4294967295,"wait_ms":30000})");
  attempt = 3;
  advance_driver(DriverPhase{PhaseKind::Spawning}, attempt, DriverInput::HelperReady);
  EXPECT_EQ(attempt, 3u);
}

TEST(DriverSupervisorTest, FailedStartsWaitLongerEachTimeUpToThirtySeconds) {
  ScopedCapture capture;
  RecordingPorts ports;
  ports.spawn_error = HelperSpawnFailure{"Failed to spawn ble-helper: Resource temporarily unavailable"};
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
  EXPECT_EQ(errors[0], "spawn failed: Failed to spawn ble-helper: Resource temporarily unavailable");
}

// A helper program that is missing or cannot be executed stops the retries: the phase names it
// until a command that needs the helper sends Start again, which tries afresh.
TEST(DriverSupervisorTest, AnUnusableHelperProgramIsUnavailableWithItsPathUntilTheNextStart) {
  ScopedCapture capture;
  RecordingPorts ports;
  const std::string missing = "BLE helper binary not found at: /opt/palisor/palisor-ble-helper";
  ports.spawn_error = HelperSpawnFailure{missing, true};
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  ports.drain(supervisor);
  EXPECT_EQ(supervisor.phase().kind, PhaseKind::Unavailable);
  EXPECT_TRUE(ports.timers.empty());
  EXPECT_EQ(ports.statuses(), (std::vector<std::string>{
                                  R"({"phase":"spawning"})",
                                  R"({"phase":"unavailable","reason":")" + missing + R"("})",
                              }));
  // A stale back-off timer changes nothing; lines wait as while the helper is down.
  supervisor.handle(driver::RetryNow{});
  supervisor.handle(driver::Line{R"({"type":"start_pairing"})"});
  EXPECT_EQ(ports.spawns, 1);
  EXPECT_EQ(supervisor.pending_outbound().size(), 1u);

  // Installed meanwhile: the next Start spawns, and the helper's ready sends set_pin then the line.
  ports.spawn_error.reset();
  supervisor.handle(driver::Start{});
  EXPECT_EQ(ports.spawns, 2);
  supervisor.handle(ready());
  supervisor.handle(driver::SetPinReady{2, std::string(kUnpinnedSetPin)});
  EXPECT_EQ(ports.sent, (std::vector<std::string>{std::string(kUnpinnedSetPin), R"({"type":"start_pairing"})"}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kBridgeTarget),
            (std::vector<std::string>{"spawn failed: " + missing}));

  // Shutdown from unavailable kills nothing: no helper runs.
  DriverSupervisor stopped(ports);
  ports.spawn_error = HelperSpawnFailure{missing, true};
  stopped.handle(driver::Start{});
  ASSERT_EQ(stopped.phase().kind, PhaseKind::Unavailable);
  const std::size_t kills = ports.kills.size();
  EXPECT_FALSE(stopped.handle(driver::Shutdown{}));
  EXPECT_EQ(ports.kills.size(), kills);
}

// Two failed starts, then a helper that is ready and ends after `up`: only one that stayed up for
// kSteadyUptime starts the back-off over.
TEST(DriverSupervisorTest, OnlyAHelperThatStayedUpStartsTheBackOffOver) {
  struct Row {
    clock::Duration up;
    const char* status;
  };
  for (const Row& row : {Row{0s, R"({"phase":"backing_off","attempt":3,"wait_ms":4000})"},
                         Row{kSteadyUptime - 1ms, R"({"phase":"backing_off","attempt":3,"wait_ms":4000})"},
                         Row{kSteadyUptime, R"({"phase":"backing_off","attempt":1,"wait_ms":1000})"},
                         Row{5 * kSteadyUptime, R"({"phase":"backing_off","attempt":1,"wait_ms":1000})"}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(row.up).count());
    RecordingPorts ports;
    DriverSupervisor supervisor(ports);
    supervisor.handle(driver::Start{});
    supervisor.handle(exited());
    supervisor.handle(driver::RetryNow{});
    supervisor.handle(exited());
    supervisor.handle(driver::RetryNow{});
    supervisor.handle(ready());
    // A second ready of the same start does not move the time it became ready.
    ports.now_at += row.up / 2;
    supervisor.handle(ready());
    ports.now_at += row.up - row.up / 2;
    supervisor.handle(exited());
    EXPECT_EQ(ports.statuses().back(), row.status);
  }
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
  EXPECT_TRUE(capture.sink().messages(logging::Level::Warn, kBridgeTarget).empty()) << "drops wait for their record";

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
  // The burst ends as the queue goes out: one record of the three, through the rate's reserve.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            (std::vector<std::string>{"3 queued lines dropped (pending_outbound at cap (32) while no helper was ready "
                                      "for them, oldest first): 1 type=None, 1 type=Some(\"t1\"), 1 type=Some(\"t2\")"}));
  ASSERT_EQ(ports.rated.size(), 1u);
  EXPECT_EQ(ports.rated[0].first, ScopeBudget::Failure);
  supervisor.handle(driver::Line{"direct"});
  EXPECT_EQ(ports.sent.back(), "direct");
}

// A flood of lines while the helper is not ready drops one line per line it queues: they make one
// record per burst (ten seconds from its first drop), with the count by type (the first 8 types,
// then the count of the others), never one record a line and never the lines' content.
TEST(DriverSupervisorTest, ABurstOfQueueDropsIsOneRecordWithItsCountByType) {
  ScopedCapture capture;
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});
  for (int i = 0; i < 32; ++i) supervisor.handle(driver::Line{R"({"type":"fill","secret":"kept-out"})"});
  for (int i = 0; i < 100000; ++i) supervisor.handle(driver::Line{R"({"type":"cancel_pairing"})"});
  for (int i = 0; i < 10; ++i) supervisor.handle(driver::Line{R"({"type":"k)" + std::to_string(i) + R"("})"});
  const auto due = [&] {
    std::vector<DriverMessage> out;
    for (Delayed& timer : ports.timers) {
      if (std::holds_alternative<driver::ReportDroppedLines>(timer.message)) {
        EXPECT_EQ(timer.delay, kChildLogWindow);
        out.push_back(std::move(timer.message));
      }
    }
    std::erase_if(ports.timers, [](const Delayed& timer) { return std::holds_alternative<driver::ReportDroppedLines>(timer.message); });
    return out;
  };
  std::vector<DriverMessage> timers = due();
  ASSERT_EQ(timers.size(), 1u) << "one timer for the burst";
  EXPECT_TRUE(capture.sink().messages(logging::Level::Warn, kBridgeTarget).empty());
  supervisor.handle(std::move(timers[0]));
  const std::string first =
      "100010 queued lines dropped (pending_outbound at cap (32) while no helper was ready for them, oldest first): "
      "32 type=Some(\"fill\"), 99978 type=Some(\"cancel_pairing\")";
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget), (std::vector<std::string>{first}));

  // The next burst has a record of its own; a stale timer of the first changes nothing.
  for (int i = 0; i < 40; ++i) supervisor.handle(driver::Line{R"({"type":"m)" + std::to_string(i) + R"("})"});
  supervisor.handle(driver::ReportDroppedLines{0});
  timers = due();
  ASSERT_EQ(timers.size(), 1u);
  supervisor.handle(std::move(timers[0]));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            (std::vector<std::string>{
                first, "40 queued lines dropped (pending_outbound at cap (32) while no helper was ready for them, oldest "
                       "first): 22 type=Some(\"cancel_pairing\"), 1 type=Some(\"k0\"), 1 type=Some(\"k1\"), 1 "
                       "type=Some(\"k2\"), 1 type=Some(\"k3\"), 1 type=Some(\"k4\"), 1 type=Some(\"k5\"), 1 "
                       "type=Some(\"k6\") and 11 of other types"}));
  EXPECT_EQ(ports.rated.size(), 2u);

  // Drops not yet reported when the supervisor ends are reported then.
  supervisor.handle(driver::Line{R"({"type":"last"})"});
  supervisor.handle(driver::Shutdown{});
  supervisor.finish();
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget).back(),
            "1 queued lines dropped (pending_outbound at cap (32) while no helper was ready for them, oldest first): 1 "
            "type=Some(\"m8\")");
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

// A forget taken while the helper restarts must still reach it: the session's close drops only
// the lines sealed under that session.
TEST(DriverSupervisorTest, SessionClosedDropsSealedLinesAndKeepsAQueuedForget) {
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  make_running(supervisor, ports);
  supervisor.handle(exited());
  const std::string forget = R"({"device_id":"AA","type":"forget"})";
  supervisor.handle(driver::Line{"sealed-state", true});
  supervisor.handle(driver::Line{forget});
  supervisor.handle(driver::SessionClosed{});
  supervisor.handle(driver::RetryNow{});
  ports.current_generation = 2;
  supervisor.handle(ready(2));
  supervisor.handle(driver::SetPinReady{2, std::string(kUnpinnedSetPin)});
  EXPECT_EQ(ports.sent, (std::vector<std::string>{std::string(kUnpinnedSetPin), std::string(kUnpinnedSetPin), forget}));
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
  // A full input whose pipe still takes bytes is a slow reader facing a burst: not hung.
  ports.stalled = false;
  for (int i = 0; i < 3; ++i) supervisor.handle(driver::Line{R"({"type":"burst"})"});
  EXPECT_TRUE(ports.kills.empty()) << "a live reader is not killed";
  ports.stalled = true;
  for (int i = 0; i < 3; ++i) supervisor.handle(driver::Line{R"({"type":"cancel_pairing"})"});
  EXPECT_EQ(ports.kills, (std::vector<bool>{false})) << "one kill for the start, however many lines follow";
  const auto warnings = capture.sink().messages(logging::Level::Warn, kBridgeTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "helper reads no input (256 lines or 1024 KiB wait for it, none taken for 5 s); killing it as hung");
  // Each refused line is named with what became of it, through the rate's reserve; the helper
  // still ran when the first were refused.
  const auto errors = capture.sink().messages(logging::Level::Error, kBridgeTarget);
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0], "helper send failed: BLE helper input full (256 lines or 1024 KiB waiting); the line "
                       "type=Some(\"burst\") bytes=16 is dropped");
  EXPECT_EQ(ports.rated.size(), 6u);
  EXPECT_TRUE(std::all_of(ports.rated.begin(), ports.rated.end(),
                          [](const auto& record) { return record.first == ScopeBudget::Failure; }));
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

// A shutdown cannot know whether the helper still works on a forget: a running or starting helper
// is always stopped with the grace, never killed at once; with no helper there is nothing to stop.
TEST(DriverSupervisorTest, ShutdownStopsTheHelperWithItsGraceAndEndsTheLoop) {
  for (const bool ready_first : {true, false}) {
    SCOPED_TRACE(ready_first ? "running" : "spawning");
    RecordingPorts ports;
    DriverSupervisor supervisor(ports);
    if (ready_first) {
      make_running(supervisor, ports);
    } else {
      supervisor.handle(driver::Start{});
    }
    EXPECT_FALSE(supervisor.handle(driver::Shutdown{}));
    EXPECT_EQ(ports.stops, (std::vector<clock::Duration>{kHelperStopGrace}));
    EXPECT_TRUE(ports.kills.empty());
    EXPECT_EQ(ports.statuses().back(), R"({"phase":"shutting_down"})");
  }

  RecordingPorts backing;
  DriverSupervisor other(backing);
  other.handle(driver::Start{});
  other.handle(exited());
  EXPECT_FALSE(other.handle(driver::Shutdown{}));
  EXPECT_TRUE(backing.kills.empty());
  EXPECT_TRUE(backing.stops.empty());
}

driver::Line forget_of(const std::string& device) {
  return driver::Line{.text = R"({"device_id":")" + device + R"(","type":"forget"})", .forget_device = device};
}

// A forget that no helper read when the supervisor ends (queued, or taken by a helper's input but
// not read from it) leaves the phone bonded: the warning names each such phone (quoted as the log
// quotes text), and nothing of any other line.
TEST(DriverSupervisorTest, AForgetNoHelperReadByTheEndIsNamedAsStillBonded) {
  ScopedCapture capture;
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  supervisor.handle(driver::Start{});  // never ready
  supervisor.handle(forget_of("AA:BB"));
  supervisor.handle(driver::Line{.text = R"({"type":"forget","device_id":"x\n\"y"})", .forget_device = "x\n\"y"});
  supervisor.handle(driver::Line{R"({"type":"set_pin","device_id":"secret-pin-holder"})"});
  supervisor.handle(driver::Line{R"({"device_id":"CC","type":"forget"})"});  // no forget of ours
  supervisor.handle(driver::Shutdown{});
  supervisor.finish();
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            (std::vector<std::string>{
                R"(forget of "AA:BB" did not reach a helper before shutdown; "AA:BB" stays bonded)",
                R"(forget of "x\n\"y" did not reach a helper before shutdown; "x\n\"y" stays bonded)"}));
  EXPECT_TRUE(supervisor.pending_outbound().empty());

  // Taken by a running helper's input: named unless the helper has read it to its last byte.
  for (const std::uint64_t read : {0u, 70u, 71u}) {
    SCOPED_TRACE(read);
    capture.sink().clear();
    RecordingPorts running;
    DriverSupervisor sent(running);
    make_running(sent, running);  // set_pin: 35 bytes and its newline
    sent.handle(forget_of("DD"));  // 34 bytes and its newline: it ends at byte 71
    running.input_read = read;
    sent.handle(driver::Shutdown{});
    sent.finish();
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget).size(), read < 71 ? 1u : 0u);
  }
}

// A forget a helper took but did not read before it ended is sent again to the next start, after
// its set_pin and before the lines queued meanwhile; one the helper read is not. While it is
// held, a forget of the same phone adds nothing.
TEST(DriverSupervisorTest, AForgetTheHelperDidNotReadIsSentAgainToTheNextStart) {
  ScopedCapture capture;
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  make_running(supervisor, ports);
  supervisor.handle(forget_of("AA"));
  supervisor.handle(forget_of("BB"));
  supervisor.handle(forget_of("AA"));
  EXPECT_EQ(ports.sent.size(), 3u) << "the second forget of AA is held already";
  ports.input_read = 36 + 35;  // set_pin and the forget of AA, not that of BB
  supervisor.handle(exited());
  supervisor.handle(driver::Line{R"({"type":"later"})"});
  supervisor.handle(driver::RetryNow{});
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            (std::vector<std::string>{R"(forget of "BB" did not reach the helper (it ended before reading it); it is )"
                                      "sent again to the next helper start"}));
  ports.current_generation = 2;
  ports.input_read = 0;
  ports.sent.clear();
  supervisor.handle(ready(2));
  supervisor.handle(driver::SetPinReady{2, std::string(kUnpinnedSetPin)});
  EXPECT_EQ(ports.sent, (std::vector<std::string>{std::string(kUnpinnedSetPin), forget_of("BB").text,
                                                  R"({"type":"later"})"}));
  // Read by this helper: a new forget of BB is sent as any forget.
  ports.input_read = 36 + 35 + 17;
  supervisor.handle(forget_of("BB"));
  EXPECT_EQ(ports.sent.back(), forget_of("BB").text);
  EXPECT_EQ(ports.sent.size(), 4u);
}

// What becomes of a held forget: one refused at a full input is sent once the input has room,
// without a restart (on the timer's look or ahead of the next line), or to the next start when
// the helper ends first; one whose phone pairs again (the ceremony's "set_pin" naming it) is
// dropped wherever it waits, so the new bond is never undone. Each outcome is one record.
TEST(DriverSupervisorTest, ForgetTable) {
  const std::string forget = forget_of("AA").text;
  const std::string repaired = R"({"device_id":"AA","name":"Phone","type":"set_pin"})";
  const std::string unpinned(kUnpinnedSetPin);
  const auto fire_input_checks = [](DriverSupervisor& supervisor, RecordingPorts& ports) {
    std::vector<DriverMessage> due;
    for (Delayed& timer : ports.timers) {
      if (std::holds_alternative<driver::InputCheck>(timer.message)) {
        EXPECT_EQ(timer.delay, kHelperInputCheck);
        due.push_back(std::move(timer.message));
      }
    }
    std::erase_if(ports.timers, [](const Delayed& timer) { return std::holds_alternative<driver::InputCheck>(timer.message); });
    for (DriverMessage& message : due) supervisor.handle(std::move(message));
    return due.size();
  };
  const auto restart = [](DriverSupervisor& supervisor, RecordingPorts& ports) {
    supervisor.handle(exited(ports.current_generation));
    supervisor.handle(driver::RetryNow{});
    ++ports.current_generation;
    ports.input_room = std::numeric_limits<std::size_t>::max();
    ports.input_read = 0;
    supervisor.handle(ready(ports.current_generation));
    supervisor.handle(driver::SetPinReady{static_cast<std::uint64_t>(ports.spawns), std::string(kUnpinnedSetPin)});
  };
  const std::string waits = R"(helper send failed: BLE helper input full (256 lines or 1024 KiB waiting); the )"
                            R"(forget of "AA" is sent as soon as the input has room)";
  const std::string dropped = R"(forget of "AA" dropped: "AA" paired again, and its new bond is kept)";
  struct Row {
    const char* name;
    std::function<void(DriverSupervisor&, RecordingPorts&)> steps;  // from running, set_pin sent
    std::vector<std::string> sent;                                   // every line the helper took
    std::vector<std::string> records;                                // every record about the forget
    int spawns;
  };
  const Row rows[] = {
      {"refused, then room",
       [&](DriverSupervisor& supervisor, RecordingPorts& ports) {
         ports.input_room = 1;
         supervisor.handle(forget_of("AA"));
         ports.input_room = 2;
         EXPECT_EQ(fire_input_checks(supervisor, ports), 1u);
         EXPECT_EQ(fire_input_checks(supervisor, ports), 0u) << "nothing left to look at";
         // Read: the user's second press is a forget of its own.
         ports.input_read = 36 + 35;
         ports.input_room = 3;
         supervisor.handle(forget_of("AA"));
       },
       {unpinned, forget, forget},
       {waits, R"(forget of "AA" sent: the helper's input has room again)"},
       1},
      {"refused, then room as the next line comes",
       [&](DriverSupervisor& supervisor, RecordingPorts& ports) {
         ports.input_room = 1;
         supervisor.handle(forget_of("AA"));
         ports.input_room = 3;
         supervisor.handle(driver::Line{R"({"type":"start_pairing"})"});
       },
       {unpinned, forget, R"({"type":"start_pairing"})"},
       {waits, R"(forget of "AA" sent: the helper's input has room again)"},
       1},
      {"refused, then the helper ends",
       [&](DriverSupervisor& supervisor, RecordingPorts& ports) {
         ports.input_room = 1;
         supervisor.handle(forget_of("AA"));
         supervisor.handle(driver::Line{R"({"type":"start_pairing"})"});  // would overtake it: refused too
         restart(supervisor, ports);
         EXPECT_EQ(fire_input_checks(supervisor, ports), 1u);  // the old start's look changes nothing
       },
       {unpinned, unpinned, forget},
       {waits,
        R"(forget of "AA" did not reach the helper (it ended before its input had room); it is sent again to the )"
        "next helper start"},
       2},
      {"held, then re-paired",
       [&](DriverSupervisor& supervisor, RecordingPorts& ports) {
         supervisor.handle(exited());
         supervisor.handle(forget_of("AA"));  // queued: no helper runs
         supervisor.handle(driver::Line{repaired});
         restart(supervisor, ports);
       },
       {unpinned, unpinned, repaired},
       {dropped},
       2},
      {"taken unread, then re-paired, then the helper ends",
       [&](DriverSupervisor& supervisor, RecordingPorts& ports) {
         supervisor.handle(forget_of("AA"));
         supervisor.handle(driver::Line{repaired});
         restart(supervisor, ports);
       },
       {unpinned, forget, repaired, unpinned},
       {dropped},
       2},
      {"refused, then re-paired",
       [&](DriverSupervisor& supervisor, RecordingPorts& ports) {
         ports.input_room = 1;
         supervisor.handle(forget_of("AA"));
         ports.input_room = 3;
         supervisor.handle(driver::Line{repaired});
         EXPECT_EQ(fire_input_checks(supervisor, ports), 1u);
       },
       {unpinned, repaired},
       {waits, dropped},
       1},
      {"another phone pairs",
       [&](DriverSupervisor& supervisor, RecordingPorts& ports) {
         supervisor.handle(exited());
         supervisor.handle(forget_of("AA"));
         supervisor.handle(driver::Line{R"({"device_id":"BB","name":"Other","type":"set_pin"})"});
         supervisor.handle(driver::Line{.text = repaired, .sealed = true});  // a sealed line pins nothing
         restart(supervisor, ports);
       },
       {unpinned, unpinned, forget, R"({"device_id":"BB","name":"Other","type":"set_pin"})", repaired},
       {},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedCapture capture;
    RecordingPorts ports;
    ports.stalled = false;  // a slow reader, not a hung one
    DriverSupervisor supervisor(ports);
    make_running(supervisor, ports);
    row.steps(supervisor, ports);
    EXPECT_EQ(ports.sent, row.sent);
    EXPECT_EQ(ports.spawns, row.spawns);
    EXPECT_TRUE(ports.kills.empty());
    std::vector<std::string> records;
    for (const auto& record : capture.sink().records()) {
      if (record.message.find("forget of") != std::string::npos) records.push_back(record.message);
    }
    EXPECT_EQ(records, row.records);
    // Those records are written past the helper's rate: none of them can be counted away.
    EXPECT_TRUE(std::none_of(ports.rated.begin(), ports.rated.end(),
                             [](const auto& rated) { return rated.second.find("forget of") != std::string::npos; }));
  }
}

// Once a running helper's input is full, a look on the timer ends it as hung when its pipe has
// taken nothing for the bound, though no further line comes to find the input full.
TEST(DriverSupervisorTest, TheHungCheckRunsOnTheTimerOnceTheInputIsFull) {
  ScopedCapture capture;
  RecordingPorts ports;
  DriverSupervisor supervisor(ports);
  make_running(supervisor, ports);
  ports.input_room = 1;
  ports.busy_since = ports.now_at;
  ports.now_at += 2s;
  supervisor.handle(driver::Line{R"({"type":"cancel_pairing"})"});
  EXPECT_TRUE(ports.kills.empty()) << "the pipe stalled only 2 s ago";
  const auto next_check = [&]() -> std::optional<DriverMessage> {
    std::optional<DriverMessage> due;
    for (Delayed& timer : ports.timers) {
      if (std::holds_alternative<driver::InputCheck>(timer.message)) due = std::move(timer.message);
    }
    std::erase_if(ports.timers, [](const Delayed& timer) { return std::holds_alternative<driver::InputCheck>(timer.message); });
    return due;
  };
  for (int second = 3; second < 5; ++second) {
    auto due = next_check();
    ASSERT_TRUE(due) << "no look at " << second << " s";
    ports.now_at += 1s;
    supervisor.handle(std::move(*due));
    EXPECT_TRUE(ports.kills.empty());
  }
  auto due = next_check();
  ASSERT_TRUE(due);
  ports.now_at += 1s;
  supervisor.handle(std::move(*due));
  EXPECT_EQ(ports.kills, (std::vector<bool>{false}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            (std::vector<std::string>{
                "helper reads no input (256 lines or 1024 KiB wait for it, none taken for 5 s); killing it as hung"}));
  EXPECT_FALSE(next_check()) << "an ended helper is not looked at again";

  // A helper that drains its input stops the looks.
  RecordingPorts slow;
  slow.stalled = false;
  DriverSupervisor other(slow);
  make_running(other, slow);
  slow.input_room = 1;
  slow.busy_since = slow.now_at;
  other.handle(driver::Line{R"({"type":"cancel_pairing"})"});
  ASSERT_EQ(slow.timers.size(), 3u);  // the ready bound, the pin bound, the look
  slow.busy_since.reset();
  other.handle(std::move(slow.timers.back().message));
  slow.timers.pop_back();
  EXPECT_EQ(slow.timers.size(), 2u);
  EXPECT_TRUE(slow.kills.empty());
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
