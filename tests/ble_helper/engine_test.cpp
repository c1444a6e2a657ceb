// The Bluetooth engine over the simulated platform on the virtual clock: start-up and radio
// changes, command refusals and the pin, the write queue through a scripted link, generations,
// the candidate drain, the scan's limits and its retry of a failed lookup. Events are compared as the lines they print.
#include "engine/ble_engine.hpp"
#include "platform/sim_platform.hpp"
#include "runtime/notifier.hpp"
#include "wire/emit.hpp"

#include "platform/clock/manual_clock.hpp"

#include "asio_runtime.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace palisor::ble_helper::engine {
namespace {

using std::chrono::seconds;
using wire::HelperCommand;

// Builds the expected status line. The device argument "null" is a marker that prints as a bare
// JSON null, while another id is put in quotes. "connected" follows from the state:
// status("ready", "dev2") prints connected true with device_id "dev2", checkout_capable false and
// data_plane "pending". transfer_capable is fixed to false, so a line reporting it as true cannot
// be built with this helper.
std::string status(std::string_view state, std::string_view device = "null", bool checkout = false,
                   std::string_view plane = "pending") {
  const bool connected = state == "ready" || state == "connected";
  return fmt::format(
      R"({{"type":"status","connected":{},"device_id":{},"helper_state":"{}","checkout_capable":{},"transfer_capable":false,"data_plane":"{}"}})",
      connected, device == "null" ? std::string("null") : fmt::format("\"{}\"", device), state, checkout, plane);
}
// The message goes into the JSON as it is, without escaping, so a text with quotes must be passed
// already escaped. The same holds for error_line, as the l2cap_mode "video" case shows.
std::string log_line(std::string_view level, std::string_view msg) {
  return fmt::format(R"({{"type":"log","level":"{}","msg":"{}"}})", level, msg);
}
std::string error_line(std::string_view msg) { return fmt::format(R"({{"type":"error","message":"{}"}})", msg); }
ble::SimDevice device(std::string id, std::string name) {
  ble::SimDevice d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  return d;
}

// settle() swallows this line, so a test that wants to see it must read with next().
const std::string kNoDevices = R"({"type":"paired_devices","devices":[]})";

// Link tasks that only hold their channels until aborted or ended; the test speaks for them.
class ScriptedLinks final : public LinkTaskFactory {
 public:
  // Records the start under the index that end(), count() and at() use. Both vectors grow under
  // one lock, so that index i names the same link in each of them even when the engine starts
  // links from a runtime thread.
  rt::TaskHandle<void> start(const asio::any_io_executor& executor, LinkTaskStart start) override {
    rt::Notifier end;
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(std::make_shared<LinkTaskStart>(std::move(start)));
      ends_.push_back(end);
    }
    // The notifier is a parameter and not a capture: a coroutine copies its parameters into its
    // frame, while the captures of this temporary lambda would be gone once the call expression
    // ends. The copy in ends_ has to wake this one.
    return rt::spawn_task(executor, [](rt::Notifier end) -> asio::awaitable<void> {
      co_await end.async_wait(asio::use_awaitable);
    }(end));
  }
  // Lets a link task end by itself, as one does after reporting a pairing failure.
  void end(std::size_t i) const {
    std::lock_guard lock(mutex_);
    ends_.at(i).notify_one();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return starts_.size();
  }
  // Hands out a shared pointer, so the caller can go on using the link's channels after the lock
  // is released and while further links are being added.
  std::shared_ptr<LinkTaskStart> at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return starts_.at(i);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LinkTaskStart>> starts_;
  std::vector<rt::Notifier> ends_;
};

class EngineTest : public ::testing::Test {
 protected:
  // Starts the engine and pairing; the scan finds device 7 ("cand") by `advert` and its link task
  // is started.
  void scan_finds_cand(const std::string& name, ble::SimAdvert advert) {
    // The ASSERT macros in this and the other void helpers return from the helper, not from the
    // test that called it; the test goes on after a failure here.
    start();
    ASSERT_EQ(settle(), std::vector<std::string>{});
    sim_->add_device(7, device("cand", name));
    send(wire::StartPairing{});
    // Discards the scan's own start-up lines, so that the next line read is the one caused by the
    // advertisement.
    settle();
    while (sim_->watchers_listening() == 0) std::this_thread::yield();
    sim_->advertise(std::move(advert));
    // Read with next() and not settle(): the lookup runs on the engine's tasks, so a list_paired
    // sent at once could be answered before this status. The settle() after it then shows that
    // nothing else was printed.
    EXPECT_EQ(next(), status("scanning", "cand"));
    EXPECT_EQ(settle(), std::vector<std::string>{});
  }
  // Builds a new platform, engine and pair of channels and runs the engine on the runtime's
  // executor. Tests call it again in a loop for several scripts; finish() must have joined the
  // earlier task first, because the platform and engine it uses are replaced here.
  void start(ble::SimAdapterScript script = {}) {
    sim_ = std::make_unique<ble::SimPlatform>(clock_, std::move(script));
    engine_ = std::make_unique<BleEngine>(EngineDeps{*sim_, clock_,
                                                     [this](const std::string& line) {
                                                       // Warnings arrive on the runtime's threads while the
                                                       // test may be reading them through warnings().
                                                       std::lock_guard lock(mutex_);
                                                       warnings_.push_back(line);
                                                     },
                                                     // Internal inputs before commands, so a list_paired sent after them answers after them.
                                                     links_, [](std::size_t) { return std::size_t{1}; }});
    // Events have 64 places, so a test should read as it goes. Commands are unbounded, so send()
    // cannot fail for lack of room, only because the receiving side is gone.
    auto events = rt::bounded_channel<wire::Emit>(64);
    events_rx_ = std::move(events.second);
    auto commands = rt::unbounded_channel<HelperCommand>();
    // The fixture keeps the sender, and dropping it is how a test closes the engine's input.
    commands_tx_ = std::move(commands.first);
    task_ = rt::spawn_task(runtime_.io().get_executor(),
                           engine_->run(std::move(events.first), std::move(commands.second)));
  }
  // Ends an engine the test left running, before the fixture's members that its task uses are
  // destroyed. The lines finish() returns are thrown away here, so a test that cares about the
  // closing lines calls finish() itself.
  void TearDown() override {
    if (task_) finish();
  }

  void send(HelperCommand command) { ASSERT_TRUE(commands_tx_.try_send(std::move(command))); }
  // Blocks until the engine prints a line and returns it, or "<closed>" once the event channel has
  // ended. There is no time limit: an expected line that never comes hangs the test instead of
  // failing it. The promise may live on the stack because get() waits for the handler that uses
  // it.
  std::string next() {
    std::promise<std::optional<wire::Emit>> got;
    events_rx_.async_receive([&got](std::error_code, std::optional<wire::Emit> e) { got.set_value(std::move(e)); });
    auto event = got.get_future().get();
    if (!event) return "<closed>";
    std::string line = wire::emit_line(*event);
    // Drops the one character that emit_line puts after the closing brace, so the result can be
    // compared with the helpers' strings.
    line.pop_back();
    return line;
  }
  // The lines up to the answer of a list_paired sent now (which is not included).
  std::vector<std::string> settle() {
    send(wire::ListPaired{});
    std::vector<std::string> lines;
    for (std::string line = next(); line.rfind(R"({"type":"paired_devices")", 0) != 0; line = next()) lines.push_back(line);
    return lines;
  }
  // Closes the input, collects the remaining lines until the event channel closes, then joins the
  // task. Reading comes before joining so that a task waiting for room in the event channel can
  // get on. The join is still needed, because a closed channel does not prove that the task has
  // returned.
  std::vector<std::string> finish() {
    commands_tx_.reset();
    std::vector<std::string> lines;
    for (std::string line = next(); line != "<closed>"; line = next()) lines.push_back(line);
    std::promise<void> ended;
    task_->async_join([&ended](std::error_code, rt::Outcome<void>) { ended.set_value(); });
    ended.get_future().get();
    // An empty handle tells TearDown that there is nothing left to end.
    task_.reset();
    return lines;
  }
  // Speaks as the given link, stamping the event with the generation that link was started with.
  // For a link that has since been replaced this gives an outdated report, which is how the tests
  // produce one.
  void session(std::size_t link, SessionEventKind kind) {
    auto start = links_.at(link);
    ASSERT_TRUE(start->events.try_send(SessionEvent{start->generation, std::move(kind)}));
  }
  // Takes what the engine has handed to the link so far, without waiting, so call it after
  // settle(). Each entry is the numeric target, a colon and the bytes: "0:2" is the payload "2"
  // for target 0.
  std::vector<std::string> written(std::size_t link) {
    std::vector<std::string> texts;
    while (auto w = links_.at(link)->writes.try_receive()) {
      texts.push_back(std::to_string(static_cast<int>(w->target)) + ":" + std::string(w->bytes.begin(), w->bytes.end()));
      // Keeps the id of the newest write taken, for the WriteDone or CheckoutAuthRejected that
      // answers it. If nothing was waiting, the earlier id stays.
      last_write_id_ = w->write_id;
    }
    return texts;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  // Waits for what the engine's tasks do on the runtime's threads; false after 20 s (a guard
  // against a hang, never a timing check).
  static bool wait_until(const std::function<bool()>& done) {
    // Measured in real time, because the virtual clock stands still until a test advances it.
    const auto give_up = std::chrono::steady_clock::now() + seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // A pinned phone whose link task runs.
  void pin_phone() {
    send(wire::SetPin{"dev", "Phone"});
    ASSERT_EQ(settle(), (std::vector<std::string>{log_line("info", "Pin set to dev"), status("idle", "dev"),
                                                  status("idle", "dev")}));
    // Counts from zero, so pin_phone() has to come before another link is started in the test.
    // link_ready() relies on the same thing when it speaks as link 0.
    ASSERT_EQ(links_.count(), 1u);
  }
  // The pinned phone's link reports a service with checkout_in.
  void link_ready() {
    // The second flag is the one that turns checkout_capable to true. Two lines follow: the new
    // capabilities under the old state "idle", then the change to "ready".
    session(0, session::Ready{false, true, false, wire::DataPlaneState::Gatt});
    ASSERT_EQ(settle(), (std::vector<std::string>{status("idle", "dev", true, "gatt"), status("ready", "dev", true, "gatt")}));
  }

  // Declared first and so destroyed last, after the engine, channels and task handle that depend
  // on its executor. In the same way engine_ comes after sim_, so the engine is gone before the
  // platform it refers to.
  testing::AsioRuntime runtime_;
  clock::ManualClock clock_;
  ScriptedLinks links_;
  std::unique_ptr<ble::SimPlatform> sim_;
  std::unique_ptr<BleEngine> engine_;
  rt::Receiver<wire::Emit> events_rx_;
  rt::Sender<HelperCommand> commands_tx_;
  std::optional<rt::TaskHandle<void>> task_;
  // Guards warnings_ alone; the other members are touched from the test's thread.
  std::mutex mutex_;
  std::vector<std::string> warnings_;
  std::uint64_t last_write_id_ = 0;
};

TEST_F(EngineTest, StartReportsTheRadioOrTheMissingAdapter) {
  struct Case {
    const char* name;
    ble::SimAdapterScript script;
    std::vector<std::string> expected;
  };
  ble::SimAdapterScript off;
  off.radio_state = 1;
  ble::SimAdapterScript disabled;
  disabled.radio_state = 2;
  ble::SimAdapterScript strange;
  // A value beyond the three known ones (0 on, 1 off, 2 disabled) is reported as unknown instead
  // of being taken for one of them.
  strange.radio_state = 9;
  ble::SimAdapterScript unreadable;
  unreadable.radio_state = std::unexpected(ble::PlatformError{0x80004005, "Unspecified error"});
  ble::SimAdapterScript absent;
  // No adapter and a failing lookup must stay apart: a lookup that succeeds without an object
  // means "bt_unsupported", while one that returns an error says nothing about the hardware and
  // gives "bt_unknown".
  absent.present = false;
  ble::SimAdapterScript classic;
  classic.low_energy = false;
  ble::SimAdapterScript failing;
  failing.lookup_error = ble::PlatformError{0x80070005, "Access is denied."};
  // The first case expects no line at all: a radio that is on at the start is the normal case and
  // goes unreported.
  const Case cases[] = {
      {"on", {}, {}},
      {"off", off, {status("bt_powered_off")}},
      {"disabled", disabled, {status("bt_disabled")}},
      {"unknown value", strange, {status("bt_unknown")}},
      {"unreadable",
       unreadable,
       {log_line("warn", "failed to read Bluetooth radio state: read Bluetooth radio state: Unspecified error (0x80004005)"),
        status("bt_unknown")}},
      {"no adapter",
       absent,
       {log_line("error", "Bluetooth adapter unavailable: get default Bluetooth adapter: no result object (0x00000000)"),
        status("bt_unsupported")}},
      {"no LE", classic, {log_line("error", "Bluetooth adapter unavailable: default adapter does not support Bluetooth LE"), status("bt_unsupported")}},
      {"lookup fails",
       failing,
       {log_line("error", "Bluetooth radio initialization failed: get default Bluetooth adapter: Access is denied. (0x80070005)"),
        status("bt_unknown")}},
  };
  // All cases share one fixture, so finish() has to end each engine before the next start()
  // replaces it. It also shows that closing prints nothing further.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    EXPECT_EQ(settle(), c.expected);
    EXPECT_EQ(finish(), std::vector<std::string>{});
  }
}

// The lookup neither completes nor lets itself be cancelled. The engine must still give up at its
// deadline and go on answering commands, and the refused cancel shows up as a warning, not as an
// event.
TEST_F(EngineTest, AHungAdapterLookupFailsAfterTenSecondsAndARefusedCancelWarnsOnce) {
  ble::SimAdapterScript hung;
  hung.timing.hangs = true;
  hung.timing.refuse_cancel = true;
  start(hung);
  // The deadline has to be armed before the clock moves. Had the clock advanced first, the
  // deadline would count from the later time and the ten seconds below would not reach it.
  clock_.wait_for_timers(1);
  clock_.advance(seconds(10));
  EXPECT_EQ(settle(), (std::vector<std::string>{
                          log_line("error", "Bluetooth radio initialization failed: get default Bluetooth adapter: deadline has elapsed"),
                          status("bt_unknown")}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"warning: failed to cancel GATT operation: Unspecified error (0x80004005)"});
}

TEST_F(EngineTest, RadioChangesAreFollowedOnceEach) {
  start();
  EXPECT_EQ(settle(), std::vector<std::string>{});
  sim_->set_radio_state(1);
  // The second, equal report must not produce a second status line, which the single expected line
  // below checks.
  sim_->set_radio_state(1);
  EXPECT_EQ(settle(), std::vector<std::string>{status("bt_powered_off")});
  // Asking while the radio is off prints a refusal but still leaves pairing armed, which the later
  // switch to 0 relies on.
  send(wire::StartPairing{});
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("info", "start_pairing requested \u2014 scanning"),
                                                log_line("warn", "start_pairing ignored: Bluetooth state is off"),
                                                error_line("start_pairing ignored: Bluetooth state is off")}));
  sim_->set_radio_state(0);  // pairing stays armed: the scan starts by itself
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("info", "Bluetooth powered on"), status("scanning")}));
  sim_->set_radio_state(2);
  EXPECT_EQ(settle(), std::vector<std::string>{status("bt_disabled")});
  sim_->set_radio_state(7);
  EXPECT_EQ(settle(), std::vector<std::string>{status("bt_unknown")});
  // An unreadable state counts as unknown: warned, and no change to report.
  sim_->set_radio_state(std::unexpected(ble::PlatformError{0x80004005, "Unspecified error"}));
  EXPECT_EQ(settle(), std::vector<std::string>{log_line(
                          "warn", "failed to read Bluetooth radio state: read Bluetooth radio state: Unspecified error (0x80004005)")});
  EXPECT_EQ(finish(), std::vector<std::string>{});
  // Checked after finish() has joined the task, when the engine must have removed its radio
  // handler from the platform.
  EXPECT_EQ(sim_->radio_handlers(), 0);
}

TEST_F(EngineTest, RefusesWhatNeedsALinkAndBadBase64) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  // The order of the checks matters. SendCheckout{"QR=="} has no link either, yet reports the
  // payload, so decoding comes before the look for a characteristic. Likewise a bundle without a
  // token is refused for the token, and one with a token for the missing data plane. In "QR==", Q
  // is 010000 and R is 010001: the first eight bits give "A", and the left-over 0001 is not zero,
  // hence the error at offset 1, the R.
  const std::pair<HelperCommand, std::string> cases[] = {
      {wire::SendCheckout{"AAEC"}, error_line("checkout_in characteristic not available")},
      {wire::RevokeCheckout{"AAEC"}, error_line("checkout_in characteristic not available")},
      {wire::PairMsg{wire::JsonValue{nullptr}}, error_line("checkout_in characteristic not available")},
      {wire::SendBundle{"AAEC"}, error_line("transfer_in characteristic not available")},
      {wire::L2capMode{"bundle", "tok12345", "manifest.json"}, error_line("GATT data plane is unavailable for bundle transfer")},
      {wire::L2capMode{"bundle", std::nullopt, "member"}, error_line("l2cap_mode bundle requires a non-empty token")},
      {wire::L2capMode{"video", std::nullopt, std::nullopt}, error_line(R"(unknown l2cap_mode \"video\")")},
      {wire::UpdateState{"abc"}, error_line("invalid payload_b64: length 3 is not a multiple of 4")},
      {wire::OpenSession{"ab!="}, error_line("invalid payload_b64: invalid symbol at offset 2")},
      {wire::SendCheckout{"QR=="}, error_line("invalid payload_b64: non-zero trailing bits at offset 1")},
  };
  for (const auto& [command, expected] : cases) {
    // One command at a time, with a settle() after each, so that a line can be tied to the command
    // that caused it.
    send(command);
    EXPECT_EQ(settle(), std::vector<std::string>{expected});
  }
  // Audio mode is accepted in silence, even with no token and no link.
  send(wire::L2capMode{"audio", std::nullopt, std::nullopt});
  EXPECT_EQ(settle(), std::vector<std::string>{});
}

// Reads mostly with next(), because the paired_devices lines that settle() would swallow are part
// of what is checked, as is their order among the other lines.
TEST_F(EngineTest, PinListAndForget) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  sim_->add_device(1, device("dev", "Phone"));
  send(wire::SetPin{"dev", std::nullopt});
  send(wire::ListPaired{});
  EXPECT_EQ(next(), log_line("info", "Pin set to dev"));
  EXPECT_EQ(next(), status("idle", "dev"));
  EXPECT_EQ(next(), status("idle", "dev"));
  // The pin was set without a name, so the list shows "phone" and not the "Phone" of the
  // platform's device.
  EXPECT_EQ(next(), R"({"type":"paired_devices","devices":[{"id":"dev","name":"phone"}]})");
  EXPECT_EQ(links_.count(), 1u);  // the radio is on: a link to the pin
  EXPECT_TRUE(links_.at(0)->pinned);

  // An unknown device: the pin stays, the unpair of that id fails and is reported.
  send(wire::Forget{"other"});
  EXPECT_EQ(next(), log_line("info", "forget requested for other"));
  EXPECT_EQ(next(), R"({"type":"paired_devices","devices":[{"id":"dev","name":"phone"}]})");
  // The failure comes after the list: the engine answers the forget first and reports the unpair
  // when that has ended.
  EXPECT_EQ(next(), error_line("failed to unpair other: no result object (0x00000000)"));

  send(wire::Forget{"dev"});
  EXPECT_EQ(next(), log_line("info", "forget requested for dev"));
  EXPECT_EQ(next(), status("idle"));
  EXPECT_EQ(next(), kNoDevices);
  // Nothing more is printed, so the successful unpair causes no line of its own.
  EXPECT_EQ(settle(), std::vector<std::string>{});
  EXPECT_EQ(sim_->unpaired(), std::vector<std::string>{"dev"});

  // A forgotten device is not offered by a scan until the next start_pairing.
  send(wire::SetPin{std::nullopt, std::nullopt});
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("info", "Pin cleared (unpaired)"), status("idle")}));
}

// The engine's end (the input closed) does not drop a forget it has taken: a slow unpair is
// waited for, and one that cannot finish within the bound is given up with the device named.
TEST_F(EngineTest, TheEndWaitsABoundedTimeForARunningUnpair) {
  struct Case {
    const char* name;
    ble::SimTiming unpair;
    // How many timers the forget adds. With a scripted delay there are two, the completion and the
    // two-second bound; a hung unpair has no completion, so only the bound is left.
    std::size_t unpair_timers;  // the scripted completion and the wait's own bound
    clock::Duration advance;
    std::vector<std::string> unpaired;
    std::vector<std::string> end_lines;
  };
  const std::string given_up = "unpair of dev did not finish within 2s and was given up; dev stays bonded";
  // In the first case the clock moves one second, which fires the completion while the bound of
  // two is still ahead. In the second it moves the full two seconds, so the bound is what ends the
  // wait.
  const std::vector<Case> cases = {
      {"an unpair of one second completes", ble::SimTiming{false, false, seconds(1)}, 2, seconds(1), {"dev"}, {}},
      {"a hung unpair is given up after two seconds", ble::SimTiming{true, false, {}}, 1, seconds(2), {},
       {log_line("warn", given_up)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_EQ(settle(), std::vector<std::string>{});
    ble::SimDevice phone = device("dev", "Phone");
    phone.unpair_timing = c.unpair;
    sim_->add_device(1, phone);
    send(wire::SetPin{"dev", "Phone"});
    settle();
    // Other timers may be pending already, so the waits below count from this number. The first
    // case waits for before + 2, then for before + 3 once the input is closed.
    const std::size_t before = clock_.pending_timers();
    send(wire::Forget{"dev"});
    EXPECT_EQ(next(), log_line("info", "forget requested for dev"));
    EXPECT_EQ(next(), status("idle"));
    // The pin and the list are cleared at once, although the unpair has not finished.
    EXPECT_EQ(next(), kNoDevices);
    // The unpair starts on the runtime's threads. The input must not be closed, nor the clock
    // moved, before its timers exist.
    ASSERT_TRUE(wait_until([&] { return clock_.pending_timers() >= before + c.unpair_timers; }));
    commands_tx_.reset();
    // The end's bound is set (an engine that ended without waiting fails below).
    ASSERT_TRUE(wait_until([&] { return clock_.pending_timers() >= before + c.unpair_timers + 1 || task_->finished(); }));
    // Shows that the unpair was still running when the input closed, so that its completion below
    // can only come from the wait at the end.
    EXPECT_EQ(sim_->unpaired(), std::vector<std::string>{});
    clock_.advance(c.advance);
    EXPECT_EQ(finish(), c.end_lines);
    EXPECT_EQ(sim_->unpaired(), c.unpaired);
    // Giving up is told twice with the same text, as a log event and as a warning line.
    std::vector<std::string> expected_warnings;
    if (!c.end_lines.empty()) expected_warnings.push_back("warning: " + given_up);
    EXPECT_EQ(warnings(), expected_warnings);
    std::lock_guard lock(mutex_);
    // The vector belongs to the fixture and outlives the engine, so the next case would otherwise
    // see this one's warning.
    warnings_.clear();
  }
}

TEST_F(EngineTest, TheWriteQueueCoalescesStateAndHandsOverOneWriteAtATime) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  pin_phone();  // a new pin drops what was queued before: queue after it
  send(wire::UpdateState{"MQ=="});  // "1"
  send(wire::UpdateState{"Mg=="});  // "2": replaces "1"
  // The queued form neither replaces the waiting "2" nor is replaced by the "4" after it. What
  // remains is "2", "3" and the session's end, in that order, and the test takes them out one by
  // one.
  send(wire::UpdateStateQueued{"Mw=="});
  send(wire::UpdateState{"NA=="});
  send(wire::CloseSession{});  // drops the coalesced "4"
  ASSERT_EQ(settle(), std::vector<std::string>{log_line("info", "Session closed")});
  EXPECT_EQ(written(0), std::vector<std::string>{});  // not connected yet
  link_ready();
  // Just one of the three waiting writes is handed over. The others stay with the engine until
  // this one is answered.
  EXPECT_EQ(written(0), std::vector<std::string>{"0:2"});
  const std::uint64_t first = last_write_id_;
  // An unknown id must not count as the answer to the outstanding write, or a second write would
  // be handed over beside the first.
  session(0, session::WriteDone{first + 100, std::nullopt});  // a stale id is ignored
  EXPECT_EQ(settle(), std::vector<std::string>{});
  EXPECT_EQ(written(0), std::vector<std::string>{});
  session(0, session::WriteDone{first, std::nullopt});
  EXPECT_EQ(settle(), std::vector<std::string>{});
  EXPECT_EQ(written(0), std::vector<std::string>{"0:3"});
  // A failed write is reported as a log line and as an error, and is not tried again: the queue
  // moves on to the next entry.
  session(0, session::WriteDone{last_write_id_, std::string("write to state_in failed: gone")});
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("error", "write to state_in failed: gone"),
                                                error_line("write to state_in failed: gone")}));
  // This write is left unanswered on purpose, so that the change of pin below meets an outstanding
  // one.
  EXPECT_EQ(written(0), std::vector<std::string>{R"(0:{"v":2,"state":"ended"})"});

  // Clearing forgets the outstanding write: the next link gets nothing.
  send(wire::SetPin{"dev2", std::nullopt});
  settle();
  ASSERT_EQ(links_.count(), 2u);
  session(1, session::Ready{false, true, false, wire::DataPlaneState::Gatt});
  settle();
  EXPECT_EQ(written(1), std::vector<std::string>{});
}

TEST_F(EngineTest, ReportsOfAReplacedLinkChangeNothing) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  pin_phone();
  link_ready();
  send(wire::SetPin{"dev2", std::nullopt});
  // The first two lines still carry the old link's state and capabilities under the new id. The
  // third shows the capabilities reset; "ready" itself stays until the new link reports something.
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("info", "Pin set to dev2"), status("ready", "dev2", true, "gatt"),
                                                status("ready", "dev2", true, "gatt"), status("ready", "dev2")}));
  // Link 0 still has an open channel, but its generation is no longer the current one. Neither its
  // new capabilities nor the phone's command may reach the output.
  session(0, session::Ready{false, true, true, wire::DataPlaneState::Gatt});
  session(0, session::PhoneCommand{{1, 2}});
  EXPECT_EQ(settle(), std::vector<std::string>{});
  session(1, session::Connecting{});
  // The same kind of report from the current link does get through: the bytes 0, 1, 2 come out as
  // "AAEC" in base64.
  session(1, session::PhoneCommand{{0, 1, 2}});
  EXPECT_EQ(settle(), (std::vector<std::string>{status("connecting", "dev2"), R"({"type":"cmd","payload_b64":"AAEC"})"}));
}

TEST_F(EngineTest, ACandidateDrainDefersARestartUntilItEnds) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  sim_->add_device(7, device("cand", "Cand"));
  send(wire::StartPairing{});
  ASSERT_EQ(settle(), (std::vector<std::string>{log_line("info", "start_pairing requested \u2014 scanning"), status("scanning")}));
  while (sim_->watchers_listening() == 0) std::this_thread::yield();
  sim_->advertise(ble::SimAdvert{7, std::string("Palisor"), std::vector<std::string>{}});
  EXPECT_EQ(next(), status("scanning", "cand"));
  EXPECT_EQ(settle(), std::vector<std::string>{});  // the link task has been started
  ASSERT_EQ(links_.count(), 1u);
  EXPECT_FALSE(links_.at(0)->pinned);
  // With the first flag set, the device is announced as a candidate before the two status lines
  // that link_ready() also expects.
  session(0, session::Ready{true, true, false, wire::DataPlaneState::Gatt});
  EXPECT_EQ(settle(), (std::vector<std::string>{R"({"type":"candidate","device_id":"cand","name":"Cand"})",
                                                status("scanning", "cand", true, "gatt"), status("ready", "cand", true, "gatt")}));
  // Leaves a write without an answer, so that the drain after the cancel has something to wait
  // for.
  send(wire::SendCheckout{"AAEC"});
  settle();
  ASSERT_EQ(written(0).size(), 1u);
  // Three commands meet the closing candidate in different ways: the cancel starts the drain, the
  // new start is kept for later, and the state update is dropped with a warning.
  send(wire::CancelPairing{});
  send(wire::StartPairing{});  // recorded for after the drain; nothing logged
  send(wire::UpdateState{"AAEC"});
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("info", "cancel_pairing requested"),
                                                log_line("info", "Draining candidate writes before pairing teardown (maximum 1s)"),
                                                log_line("warn", "Dropping new command while pairing candidate is closing")}));
  // The settle() above has read the drain's log line, so the cancel has been handled before the
  // clock moves.
  clock_.advance(seconds(1));
  EXPECT_EQ(next(), log_line("info", "Pairing candidate drain ended: deadline; delivery unconfirmed"));
  // The candidate's capabilities are cleared first, then the list is printed, and only after that
  // does the kept start run. Its log line appears here for the first time, which proves the delay.
  EXPECT_EQ(next(), status("ready", "cand"));
  EXPECT_EQ(next(), kNoDevices);
  EXPECT_EQ(next(), log_line("info", "start_pairing requested \u2014 scanning"));
  EXPECT_EQ(next(), status("scanning", "cand"));
  // A late outcome of the torn-down candidate's write does nothing.
  session(0, session::WriteDone{last_write_id_, std::nullopt});
  EXPECT_EQ(settle(), std::vector<std::string>{});
}

// A ceremony after which the platform names the device otherwise (its identity address): the
// candidate and the status carry that id.
TEST_F(EngineTest, ACandidateRenamedByItsCeremonyIsReportedByItsNewId) {
  scan_finds_cand("Cand", ble::SimAdvert{7, std::string("Palisor"), std::vector<std::string>{}});
  // The last field carries the new id. A status with that id comes before the candidate line, so a
  // reader of the events does not meet an unknown id there.
  session(0, session::Ready{true, true, false, wire::DataPlaneState::Gatt, std::string("identity")});
  EXPECT_EQ(settle(), (std::vector<std::string>{status("scanning", "identity"),
                                                R"({"type":"candidate","device_id":"identity","name":"Cand"})",
                                                status("scanning", "identity", true, "gatt"),
                                                status("ready", "identity", true, "gatt")}));
}

TEST_F(EngineTest, ADrainEndedByItsWriteIgnoresItsLateDeadline) {
  // Here the advertisement has no name and is recognised by its service UUID, while most other
  // tests use the name.
  scan_finds_cand("", ble::SimAdvert{7, std::nullopt, std::vector<std::string>{std::string(kCompanionServiceUuid)}});
  ASSERT_EQ(links_.count(), 1u);
  session(0, session::Ready{true, true, false, wire::DataPlaneState::Gatt});
  EXPECT_EQ(next(), R"({"type":"candidate","device_id":"cand","name":"phone"})");  // an empty name
  settle();
  send(wire::SendCheckout{"AAEC"});
  send(wire::CancelPairing{});
  // Drops the cancel's log lines. The write was handed over before the drain began, so it can
  // still be read from the link below.
  settle();
  ASSERT_EQ(written(0).size(), 1u);
  // The answer to the one outstanding write ends the drain early, without the clock having moved.
  session(0, session::WriteDone{last_write_id_, std::nullopt});
  // settle() stops at the drain's own paired_devices; the idle status follows it.
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("info", "Pairing candidate drain ended: ATT writes completed"),
                                                status("ready", "cand")}));
  EXPECT_EQ(settle(), (std::vector<std::string>{status("ready"), status("idle")}));
  clock_.advance(seconds(1));
  EXPECT_EQ(settle(), std::vector<std::string>{});
}

TEST_F(EngineTest, RadioOffDropsThePinnedLinkButKeepsItsWrites) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  pin_phone();
  link_ready();
  sim_->set_radio_state(1);
  // The link's capabilities go first and then the state changes; the device id stays in both lines
  // because the pin is kept.
  EXPECT_EQ(settle(), (std::vector<std::string>{status("ready", "dev"), status("bt_powered_off", "dev")}));
  // Sent while there is no link at all. Unlike a new pin, which empties the queue, a radio change
  // must keep this write for the link that follows.
  send(wire::UpdateState{"MQ=="});
  settle();
  sim_->set_radio_state(0);
  EXPECT_EQ(settle(), std::vector<std::string>{log_line("info", "Bluetooth powered on")});
  // Power returning is enough to start a second link to the pin; no command asks for it.
  ASSERT_EQ(links_.count(), 2u);
  EXPECT_TRUE(links_.at(1)->pinned);
  session(1, session::Ready{false, true, false, wire::DataPlaneState::Gatt});
  settle();
  EXPECT_EQ(written(1), std::vector<std::string>{"0:1"});
}

TEST_F(EngineTest, ARefusedCandidateOrAFailedPairingEndsTheAttempt) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  sim_->add_device(7, device("cand", "Cand"));
  send(wire::StartPairing{});
  settle();
  while (sim_->watchers_listening() == 0) std::this_thread::yield();
  sim_->advertise(ble::SimAdvert{7, std::string("Palisor"), std::nullopt});
  EXPECT_EQ(next(), status("scanning", "cand"));
  EXPECT_EQ(settle(), std::vector<std::string>{});
  session(0, session::Ready{false, true, false, wire::DataPlaneState::Gatt});
  // The keys are given as b, a and written as a, b, so the expected bytes do not depend on the
  // order in which the object was built.
  send(wire::PairMsg{wire::JsonValue{wire::JsonObject{{"b", wire::JsonValue{true}}, {"a", wire::JsonValue{nullptr}}}}});
  settle();
  EXPECT_EQ(written(0), std::vector<std::string>{R"(2:{"a":null,"b":true})"});
  // Names the write just taken by its id. The refusal ends the whole attempt, where an ordinary
  // failed write only lets the queue move on.
  session(0, session::CheckoutAuthRejected{last_write_id_, "write to checkout_in failed: denied"});
  EXPECT_EQ(settle(), (std::vector<std::string>{status("ready", "cand"),
                                                log_line("warn", "write to checkout_in failed: denied"),
                                                R"({"type":"pairing_refused","message":"write to checkout_in failed: denied"})",
                                                status("ready"), status("idle")}));

  // A pinned link whose pairing fails ends the same way and is forgotten as a link.
  send(wire::SetPin{"dev", std::nullopt});
  settle();
  ASSERT_EQ(links_.count(), 2u);
  // The link reports the failure first and its task ends afterwards, so both steps are played
  // here. The engine has to handle the pair as one end of the link.
  session(1, session::PairingFailed{"pairing failed: DevicePairingResultStatus(19)"});
  links_.end(1);
  // The raw string needs the delimiter x because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(settle(), (std::vector<std::string>{log_line("warn", "pairing failed: DevicePairingResultStatus(19)"),
                                                R"x({"type":"pairing_failed","message":"pairing failed: DevicePairingResultStatus(19)"})x"}));
  EXPECT_EQ(links_.count(), 3u);  // settle_idle reconnects to the pin
}

// While one lookup hangs, at most 256 addresses wait behind it (the 257th is dropped with one
// warning) and a waiting address is not queued twice; the window ends the scan at 120 seconds.
TEST_F(EngineTest, TheScanHoldsAtMost256WaitingAddressesAndEndsAt120Seconds) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  ble::SimDevice hanging = device("slow", "Slow");
  hanging.lookup.hangs = true;
  sim_->add_device(5, hanging);
  // This device exists and could be resolved. If its address were queued by mistake, it would turn
  // up as a found candidate and not as one more failed lookup.
  sim_->add_device(1000, device("late", "Late"));
  send(wire::StartPairing{});
  settle();
  ASSERT_TRUE(wait_until([&] { return sim_->watchers_listening() > 0; }));
  sim_->advertise(ble::SimAdvert{5, std::string("Palisor"), std::nullopt});
  // Address 5 must have left the queue and be in its lookup before the others arrive; otherwise it
  // would take one of the 256 places and shift the count.
  ASSERT_TRUE(wait_until([&] { return sim_->lookups() == 1; }));  // the scan now waits on that lookup
  // A thousand advertisements of address 1 take a single place. The UUID is matched although it is
  // second in the list.
  for (int i = 0; i < 1000; ++i) sim_->advertise(ble::SimAdvert{1, std::nullopt, std::vector<std::string>{"x", std::string(kCompanionServiceUuid)}});
  // The name differs in case alone, so address 2 takes no place in the queue.
  sim_->advertise(ble::SimAdvert{2, std::string("palisor"), std::vector<std::string>{}});  // not the companion
  // Addresses 3 to 258 without 5 are 255, and together with address 1 they fill the 256 places
  // exactly.
  for (std::uint64_t a = 3; a < 3 + 256; ++a) {
    if (a != 5) sim_->advertise(ble::SimAdvert{a, std::string("Palisor"), std::nullopt});
  }
  sim_->advertise(ble::SimAdvert{1000, std::string("Palisor"), std::nullopt});  // the 257th waiting address
  clock_.wait_for_timers(2);  // the window and the lookup's bound
  clock_.advance(seconds(10));
  // One warning for the limit, one for the hung lookup and one for each of the 256 waiting
  // addresses make 258.
  ASSERT_TRUE(wait_until([&] { return warnings().size() >= 258; }));
  EXPECT_EQ(sim_->lookups(), 257);  // the hung one, then each waiting address once
  const auto lines = warnings();
  // The limit is reached while the first lookup still hangs, so its warning comes before those
  // about lookups.
  EXPECT_EQ(lines.front(), "warning: scan candidate limit of 256 addresses reached; dropping further addresses");
  EXPECT_EQ(lines[1], "warning: failed to resolve scan candidate at address 0x5: deadline has elapsed");
  EXPECT_EQ(lines[2], "warning: failed to resolve scan candidate at address 0x1: no result object (0x00000000)");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("limit") != std::string::npos; }), 1);
  // 0x3e8 is 1000: the dropped address is never looked up and so has no warning of its own.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("0x3e8") != std::string::npos; }), 0);
  // With the ten seconds already passed this reaches 120, the end of the scan's window, counted
  // from its start and not from the last lookup.
  clock_.advance(seconds(110));
  EXPECT_EQ(next(), log_line("warn", "pairing scan timed out"));
  EXPECT_EQ(next(), error_line("pairing scan timed out"));
  EXPECT_EQ(next(), status("idle"));
  EXPECT_EQ(sim_->watchers_listening(), 0);
}

// A phone seen before the system knows its device, or whose lookup timed out, is looked up again
// at its next advertisement and found.
TEST_F(EngineTest, AnAddressWhoseLookupFailedIsLookedUpAgainWhenItAdvertisesAgain) {
  start();
  ASSERT_EQ(settle(), std::vector<std::string>{});
  ble::SimDevice hanging = device("slow", "Slow");
  hanging.lookup.hangs = true;
  sim_->add_device(8, hanging);
  send(wire::StartPairing{});
  settle();
  ASSERT_TRUE(wait_until([&] { return sim_->watchers_listening() > 0; }));
  sim_->advertise(ble::SimAdvert{7, std::string("Palisor"), std::nullopt});  // no such device yet
  // The failure must be recorded before the scan goes on to address 8, so that the two warnings
  // come in a known order.
  ASSERT_TRUE(wait_until([&] { return warnings().size() == 1; }));
  EXPECT_EQ(warnings().back(), "warning: failed to resolve scan candidate at address 0x7: no result object (0x00000000)");
  sim_->advertise(ble::SimAdvert{8, std::string("Palisor"), std::nullopt});
  ASSERT_TRUE(wait_until([&] { return sim_->lookups() == 2; }));
  // The scan's window and the bound of the hung lookup. The bound has to be armed before the ten
  // seconds pass.
  clock_.wait_for_timers(2);
  clock_.advance(seconds(10));
  ASSERT_TRUE(wait_until([&] { return warnings().size() == 2; }));
  EXPECT_EQ(warnings().back(), "warning: failed to resolve scan candidate at address 0x8: deadline has elapsed");

  // The same device now answers. The scan must not remember the address as failed, or the third
  // lookup would not happen.
  sim_->update_device("slow", [](ble::SimDevice& d) { d.lookup.hangs = false; });
  sim_->advertise(ble::SimAdvert{8, std::string("Palisor"), std::nullopt});
  ASSERT_TRUE(wait_until([&] { return sim_->lookups() == 3; }));
  // The earlier settle() has read the lines of the scan's start, so this is the first event since:
  // neither failed lookup printed one.
  EXPECT_EQ(next(), status("scanning", "slow"));
  // The link starts beside the status line, not before it.
  ASSERT_TRUE(wait_until([&] { return links_.count() == 1u; }));
  EXPECT_EQ(links_.at(0)->device_id, "slow");
}

}  // namespace
}  // namespace palisor::ble_helper::engine
