// The pairing link task over the simulated phone: the ceremony and its failures, the back-off
// between attempts and its reset after a ready link, the session's writes and phone commands,
// a services change, a largest write that changes under the link, and the link closed whichever
// way the task ends.
#include "link/link_task.hpp"
#include "platform/sim_platform.hpp"

#include "link_fixture.hpp"
#include "sim_phone_data_plane.hpp"

#include <fmt/format.h>

#include <future>
#include <map>
#include <thread>

namespace palisor::ble_helper::link {
namespace {

using namespace std::chrono_literals;

// One instance of the phone's service with its characteristics by UUID.
struct PhoneService {
  std::shared_ptr<ble::SimService> service;
  // The keys are views, not copies, so they must name text that outlives the map, as the UUID
  // constants do.
  std::map<std::string_view, std::shared_ptr<ble::SimCharacteristic>> by_uuid;

  // With `with_data_out` false the service lacks data_out; the link still becomes ready then, but
  // its data plane is unavailable.
  explicit PhoneService(std::uint16_t handle, bool with_data_out = true)
      : service(std::make_shared<ble::SimService>(handle)) {
    for (std::string_view uuid : {kCmdOutUuid, kStateInUuid, kManifestInUuid, kCheckoutInUuid, kTransferInUuid, kDataOutUuid}) {
      if (uuid == kDataOutUuid && !with_data_out) continue;
      auto characteristic = std::make_shared<ble::SimCharacteristic>();
      service->add(std::string(uuid), characteristic);
      // The map shares each characteristic with the service, so a test can notify through it and
      // read back the writes while the link uses the same object.
      by_uuid[uuid] = characteristic;
    }
  }
  // at() throws for a UUID the phone was built without, where the map's own operator[] would
  // insert a null pointer and pass it to the dereference.
  ble::SimCharacteristic& operator[](std::string_view uuid) { return *by_uuid.at(uuid); }
};

// Each kind becomes one string with the fields the tests check, so a run of events compares as a
// list of strings and a mismatch prints readably. The generation is not in the text; next() checks
// it.
std::string describe(const engine::SessionEventKind& kind) {
  namespace s = engine::session;
  if (std::holds_alternative<s::Connecting>(kind)) return "Connecting";
  if (std::holds_alternative<s::Connected>(kind)) return "Connected";
  if (std::holds_alternative<s::Rediscovering>(kind)) return "Rediscovering";
  if (const auto* ready = std::get_if<s::Ready>(&kind)) {
    return fmt::format("Ready announce={} checkout_in={} transfer_in={} plane={}", ready->announce, ready->checkout_in,
                       ready->transfer_in, wire::data_plane_name(ready->data_plane));
  }
  if (const auto* e = std::get_if<s::Reconnecting>(&kind)) return "Reconnecting: " + e->message;
  if (const auto* e = std::get_if<s::PairingFailed>(&kind)) return "PairingFailed: " + e->message;
  if (const auto* e = std::get_if<s::BondRefused>(&kind)) return "BondRefused: " + e->message;
  // A write without an error reads "WriteDone 1: ok"; otherwise the error text stands in the place
  // of "ok".
  if (const auto* e = std::get_if<s::WriteDone>(&kind)) return fmt::format("WriteDone {}: {}", e->write_id, e->error.value_or("ok"));
  if (const auto* e = std::get_if<s::CheckoutAuthRejected>(&kind)) return fmt::format("CheckoutAuthRejected {}: {}", e->write_id, e->error);
  if (const auto* e = std::get_if<s::PhoneCommand>(&kind)) return "PhoneCommand: " + std::string(e->bytes.begin(), e->bytes.end());
  if (const auto* e = std::get_if<s::Log>(&kind)) return "Log: " + e->message;
  if (const auto* e = std::get_if<s::Forward>(&kind)) {
    std::string line = wire::emit_line(e->event);
    // The expected strings hold the bare JSON object, so the terminator at the end of the line
    // comes off.
    line.pop_back();
    return "Forward: " + line;
  }
  // A kind with no branch above ends here and fails the comparison instead of passing unseen.
  return "unknown event";
}

// Runs the link task on the runtime while the test thread plays the engine, through the channel
// ends kept here, and the phone, through `gatt_` and the characteristics. add_phone comes before
// start when the phone is to be found; after that next() takes the events one at a time.
class LinkTaskTest : public LinkFixture {
 protected:
  // The task works with the clock and with a line sink that captures the fixture, so it has to end
  // before the members go. The abort comes first because a healthy session would not end by itself
  // and the join would wait for good. A test that has joined already left `task_` empty.
  ~LinkTaskTest() override {
    if (task_) task_->abort();
    if (task_) join_task();
  }

  // A phone at "phone-1" whose service queries answer `services` (the last one repeating).
  void add_phone(std::vector<std::vector<std::shared_ptr<ble::SimService>>> answers, bool paired = false) {
    // Answers are appended, one for each service query: {{before}, {after}} gives the first
    // discovery `before` and the later ones `after`. An empty list adds nothing and leaves answers
    // queued earlier in place.
    for (auto& services : answers) gatt_->answers.push_back(ble::SimGatt::Answer{std::nullopt, 0, std::move(services)});
    ble::SimDevice device;
    device.device_id = "phone-1";
    device.name = "Phone";
    device.gatt = gatt_;
    // The GATT object above is shared, so later changes to it reach the device; the pairing script
    // is copied, so its kind and status must be set before this call.
    device.pairing = pairing_;
    device.paired = paired;
    sim_.add_device(0xA1, std::move(device));
  }

  // With `pinned` false the task starts on a candidate, whose first ready link is announced. Each
  // channel is split: the test keeps the sender of writes, the setter of the expectation and the
  // receiver of events, and the task gets the other ends.
  void start(bool pinned) {
    auto writes = rt::unbounded_channel<engine::WriteRequest>();
    auto expectation = rt::LatestValue<engine::TransferExpectation>::make();
    auto events = rt::bounded_channel<engine::SessionEvent>(engine::kSessionEventCapacity);
    writes_.emplace(std::move(writes.first));
    expectation_.emplace(std::move(expectation.first));
    events_ = std::move(events.second);
    // 7 is the generation that next() expects on every event.
    engine::LinkTaskStart start{"phone-1", "Phone", pinned, 7, std::move(writes.second), std::move(expectation.second),
                                std::move(events.first)};
    // The last member answers zero whatever it is given, so nothing taken from it varies between
    // runs.
    LinkEnv env{sim_, wait(), [](std::size_t) { return std::size_t{0}; }};
    task_ = rt::spawn_task(runtime_.io().get_executor(), run_link_task(std::move(env), std::move(start)));
  }

  // The next session event of the task, described.
  std::string next() {
    std::promise<std::optional<engine::SessionEvent>> got;
    events_.async_receive([&got](std::error_code, std::optional<engine::SessionEvent> e) { got.set_value(std::move(e)); });
    auto future = got.get_future();
    // These 30 seconds are real time; the virtual clock stands still while the test waits here. A
    // task stuck on a timer thus shows up as a failed comparison, not as a test that never
    // returns.
    if (future.wait_for(30s) != std::future_status::ready) return "no event (the task hangs)";
    std::optional<engine::SessionEvent> event = future.get();
    // An empty optional means the sending side is gone and no further event can come.
    if (!event) return "channel closed";
    EXPECT_EQ(event->generation, 7u);
    return describe(event->kind);
  }
  std::vector<std::string> next(int count) {
    std::vector<std::string> seen;
    for (int i = 0; i < count; ++i) seen.push_back(next());
    return seen;
  }
  // This is a snapshot, so it says something about the task only while the task is known to be
  // asleep on a timer.
  bool nothing_queued() const { return events_.queued() == 0; }

  // Waits for the back-off timer and checks it ends exactly after `wait`.
  void expect_backoff(clock::Duration wait) {
    // If the clock moved before the timer was set, the wait would count from the later time and
    // the task would sleep on. For 2 s the clock then goes 1999 ms without an event, and the last
    // millisecond brings "Connecting".
    clock_.wait_for_timers(1);
    clock_.advance(wait - 1ms);
    EXPECT_TRUE(nothing_queued());
    clock_.advance(1ms);
    EXPECT_EQ(next(), "Connecting");
  }

  // The outcome is ignored, so an aborted task and one that returned are waited for alike.
  // Clearing `task_` tells the destructor that nothing is left to stop.
  void join_task() {
    std::promise<void> done;
    task_->async_join([&done](std::error_code, rt::Outcome<void>) { done.set_value(); });
    done.get_future().wait();
    task_.reset();
  }

  ble::SimPlatform sim_{clock_, ble::SimAdapterScript{}};
  std::shared_ptr<ble::SimGatt> gatt_ = std::make_shared<ble::SimGatt>();
  ble::SimPairing pairing_;  // its counters are shared with the device's copy
  // Optional so that a test can reset it, which is how the engine letting go of the link is
  // played.
  std::optional<rt::Sender<engine::WriteRequest>> writes_;
  std::optional<rt::LatestValue<engine::TransferExpectation>::Setter> expectation_;
  rt::Receiver<engine::SessionEvent> events_;
  std::optional<rt::TaskHandle<void>> task_;
};

// The two texts differ in `announce` alone: true for a candidate's first ready link, false after a
// reconnection or for a pinned phone.
constexpr const char* kReadyAnnounced = "Ready announce=true checkout_in=true transfer_in=true plane=gatt";
constexpr const char* kReadyAgain = "Ready announce=false checkout_in=true transfer_in=true plane=gatt";

TEST_F(LinkTaskTest, ACandidatePairsThenReconnectsAfterADropWithTheBackoffReset) {
  PhoneService phone(40);
  add_phone({{phone.service}});
  start(false);
  EXPECT_EQ(next(3), (std::vector<std::string>{"Connecting", "Connected", kReadyAnnounced}));
  EXPECT_EQ(phone[kCmdOutUuid].subscriptions(), 1);
  EXPECT_EQ(phone[kDataOutUuid].subscriptions(), 1);
  EXPECT_EQ(gatt_->maintained, 1);
  std::vector<std::string> lines = take_lines();
  EXPECT_EQ(lines.front(), "PairingRequested fired with kind DevicePairingKinds(8)");

  gatt_->connection->set_connected(false);
  EXPECT_EQ(next(), "Reconnecting: Bluetooth device disconnected");
  EXPECT_EQ(gatt_->connection->handlers(), 0);  // the lost link is closed before the wait
  EXPECT_EQ(phone[kCmdOutUuid].value_handlers(), 0);
  EXPECT_EQ(gatt_->sessions_open, 0);
  // The phone is back before the wait ends, so the next attempt succeeds, and its ready link
  // resets the back-off.
  gatt_->connection->set_connected(true);
  expect_backoff(2s);
  EXPECT_EQ(next(2), (std::vector<std::string>{"Connected", kReadyAgain}));
  // The reconnection ran no ceremony of its own; the count still shows the first one.
  EXPECT_EQ(*pairing_.ceremonies, 1);

  // After the second ready link the back-off starts at 2 s again; a failed attempt doubles it.
  gatt_->connection->set_connected(false);
  EXPECT_EQ(next(), "Reconnecting: Bluetooth device disconnected");
  // Set while the task sleeps, so the next attempt meets it. That attempt fails without a
  // "Connected", which is sent only once the handlers are registered.
  gatt_->connection->fail_registrations(ble::PlatformError{0x80004005, "Unspecified error"});
  gatt_->connection->set_connected(true);
  expect_backoff(2s);
  EXPECT_EQ(next(), "Reconnecting: register Bluetooth handlers: Unspecified error (0x80004005)");
  // Cleared during the 4 s wait, or the attempt after it would fail as well.
  gatt_->connection->fail_registrations(std::nullopt);
  expect_backoff(4s);
  EXPECT_EQ(next(2), (std::vector<std::string>{"Connected", kReadyAgain}));
}

TEST_F(LinkTaskTest, APinnedPhoneOutOfRangeIsRetriedWithAGrowingBackoffAndNoCeremony) {
  // No device was added, so each attempt ends without a result object.
  start(true);
  const std::string failed = "Reconnecting: Bluetooth reconnect failed: no result object (0x00000000)";
  EXPECT_EQ(next(2), (std::vector<std::string>{"Connecting", failed}));
  // The wait doubles from 2 s to 16 s and would be 32 s next, but it is held at 30 s; the second
  // 30 shows that it stays there.
  for (auto wait : {2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(wait.count());
    expect_backoff(wait);
    EXPECT_EQ(next(), failed);
  }
  EXPECT_EQ(*pairing_.ceremonies, 0);
}

TEST_F(LinkTaskTest, ACandidateWhoseCeremonyFailsEndsTheTask) {
  // A row scripts the phone with `kind`, `status` and `unreachable` and names the event that must
  // end the task. `outcome` is compared as a prefix, so the message may go on after it.
  struct Case {
    const char* name;
    std::optional<ble::PairingKinds> kind;
    ble::PairingStatus status;
    int pauses;          // seconds the clock moves on, one at a time, before the outcome
    bool unreachable;    // the service is never found
    std::string outcome;
  };
  // The pauses follow from the limits: a timeout of 60 s takes 60 steps of one second, eight
  // attempts have seven gaps between them, and a refusal needs no time at all.
  const Case cases[] = {
      {"bond refused", 8, 19, 0, false, "BondRefused: pairing failed: pairing ceremony failed: DevicePairingResultStatus(19)"},
      {"ProvidePin never answered", 4, 0, 60, false, "PairingFailed: pairing failed: pairing ceremony timed out after 60s"},
      {"service never found", 8, 0, 7, true,
       "PairingFailed: pairing failed: expected at least one Palisor GATT service after 8 attempts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs fresh objects: answers would pile up in the old GATT object, and the ceremony
    // counters are shared with the copy in the last row's device.
    gatt_ = std::make_shared<ble::SimGatt>();
    pairing_ = ble::SimPairing{};
    pairing_.requested_kind = c.kind;
    pairing_.status = c.status;
    PhoneService phone(40);
    if (c.unreachable) {
      // The empty service list repeats for every query, as add_phone is given no answers to put
      // after it.
      gatt_->answers.push_back(ble::SimGatt::Answer{std::nullopt, 1, {}});
      add_phone({});
    } else {
      add_phone({{phone.service}});
    }
    start(false);
    EXPECT_EQ(next(), "Connecting");
    for (int i = 0; i < c.pauses; ++i) {
      // Each step waits until the task sleeps again, since a second advance in a row could come
      // before the next timer is set.
      clock_.wait_for_timers(1);
      if (i + 1 < c.pauses) {
        EXPECT_TRUE(nothing_queued());
      }
      clock_.advance(1s);
    }
    const std::string outcome = next();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    EXPECT_EQ(next(), "channel closed");  // the task ended and sends nothing more
    // The join comes before the handler count, so the count is read after the task has unwound,
    // and before the next row replaces the objects it used.
    join_task();
    EXPECT_EQ(*pairing_.handlers, 0);
    take_lines();
  }
}

TEST_F(LinkTaskTest, TheSessionWritesForwardsCommandsAndEndsQuietlyWhenTheEngineLetsGo) {
  PhoneService phone(40);
  add_phone({{phone.service}}, true);
  start(false);
  EXPECT_EQ(next(3), (std::vector<std::string>{"Connecting", "Connected", kReadyAnnounced}));
  EXPECT_EQ(*pairing_.ceremonies, 0);  // already paired: no ceremony, still announced

  std::vector<std::uint8_t> json(200, 'a');
  json.front() = '{';
  writes_->try_send(engine::WriteRequest{1, json, engine::WriteTarget::StateIn});
  EXPECT_EQ(next(), "WriteDone 1: ok");
  // MaxPduSize 185 gives chunks of 182 bytes: the first with the length, then the last.
  const auto chunks = phone[kStateInUuid].writes();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 182u);
  EXPECT_EQ(chunks[1].front(), 0x03);
  // The first chunk has 5 bytes ahead of its payload and the last has 1, so the 200 bytes are
  // split into 177 and 23.
  std::vector<std::uint8_t> joined(chunks[0].begin() + 5, chunks[0].end());
  joined.insert(joined.end(), chunks[1].begin() + 1, chunks[1].end());
  EXPECT_EQ(joined, json);

  phone[kCmdOutUuid].notify(std::vector<std::uint8_t>{'{', '}'});
  EXPECT_EQ(next(), "PhoneCommand: {}");
  // An unreadable notification costs only itself: it is logged, and the session takes the frame
  // and the write that follow.
  phone[kCmdOutUuid].notify(std::unexpected(ble::PlatformError{0x80004005, "Unspecified error"}));
  EXPECT_EQ(next(), "Log: dropping unreadable cmd_out notification: Unspecified error (0x80004005)");
  phone[kDataOutUuid].notify(std::vector<std::uint8_t>{1, 2, 3});
  // The receive error goes to the desktop; the link goes on.
  EXPECT_EQ(next(), R"(Forward: {"type":"error","message":"GATT data-plane receive error: invalid PLDP frame: frame is 3 bytes, shorter than the 44-byte header"})");
  writes_->try_send(engine::WriteRequest{2, {'{', '}'}, engine::WriteTarget::ManifestIn});
  EXPECT_EQ(next(), "WriteDone 2: ok");

  writes_.reset();  // the engine dropped the link
  // No "Reconnecting" comes before the close: a dropped write sender is a normal end, not a lost
  // link.
  EXPECT_EQ(next(), "channel closed");
  join_task();
  EXPECT_EQ(phone[kCmdOutUuid].value_handlers(), 0);
  EXPECT_EQ(phone[kDataOutUuid].value_handlers(), 0);
  EXPECT_EQ(gatt_->connection->handlers(), 0);
  EXPECT_EQ(gatt_->sessions_open, 0);
  EXPECT_TRUE(phone.service->closed());
}

TEST_F(LinkTaskTest, AServicesChangeRediscoversUnderNewEpochs) {
  // Two instances of the service let the test tell which one the link is using.
  PhoneService before(40), after(41);
  add_phone({{before.service}, {after.service}}, true);
  start(true);
  EXPECT_EQ(next(3), (std::vector<std::string>{"Connecting", "Connected", kReadyAgain}));
  // Emptied here so that front() below is the first line written after the change.
  take_lines();
  gatt_->connection->change_services();
  // "Connecting" is not among these events: the task goes back to discovery without a new
  // connection attempt or a back-off.
  EXPECT_EQ(next(3), (std::vector<std::string>{"Rediscovering", "Connected", kReadyAgain}));
  EXPECT_EQ(take_lines().front(), "GattServicesChanged event fired");
  EXPECT_TRUE(before.service->closed());
  EXPECT_EQ(before[kCmdOutUuid].value_handlers(), 0);
  EXPECT_EQ(after[kCmdOutUuid].subscriptions(), 1);
  EXPECT_EQ(after[kDataOutUuid].subscriptions(), 1);
  // The old characteristic has lost its handler, so this value reaches nobody and "new" is the
  // next event.
  before[kCmdOutUuid].notify(std::vector<std::uint8_t>{'o', 'l', 'd'});
  after[kCmdOutUuid].notify(std::vector<std::uint8_t>{'n', 'e', 'w'});
  EXPECT_EQ(next(), "PhoneCommand: new");
  writes_->try_send(engine::WriteRequest{1, {'{', '}'}, engine::WriteTarget::CheckoutIn});
  EXPECT_EQ(next(), "WriteDone 1: ok");
  EXPECT_EQ(after[kCheckoutInUuid].writes().size(), 1u);
  EXPECT_TRUE(before[kCheckoutInUuid].writes().empty());
}

// The largest write is asked of the session at every use: after the phone's MaxPduSize drops to
// 67 a 200-byte write goes out in chunks of 64 bytes and the data plane is unavailable (64 is
// below the 112 bytes of the longest control reply); back at 185 it is GATT again.
TEST_F(LinkTaskTest, TheLargestWriteFollowsThePhoneAtEveryUse) {
  PhoneService phone(40);
  add_phone({{phone.service}}, true);
  start(true);
  EXPECT_EQ(next(3), (std::vector<std::string>{"Connecting", "Connected", kReadyAgain}));
  // A failed ASSERT_TRUE leaves only the lambda; the test itself would run on with the old size.
  auto set_max_pdu = [this](std::uint16_t pdu) {
    ASSERT_TRUE(sim_.update_device("phone-1", [pdu](ble::SimDevice& d) { d.gatt->max_pdu = pdu; }));
  };
  set_max_pdu(67);
  std::vector<std::uint8_t> json(200, 'a');
  json.front() = '{';
  writes_->try_send(engine::WriteRequest{1, json, engine::WriteTarget::StateIn});
  EXPECT_EQ(next(), "WriteDone 1: ok");
  const auto chunks = phone[kStateInUuid].writes();
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> joined;
  for (const auto& chunk : chunks) {
    sizes.push_back(chunk.size());
    joined.insert(joined.end(), chunk.begin() + (chunk.front() == 0x01 ? 5 : 1), chunk.end());
  }
  // The payloads are 59, 63, 63 and 15 bytes, 200 in all; with 5, 1, 1 and 1 bytes in front the
  // sizes are 64, 64, 64 and 16.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 64, 16}));
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ((std::vector<int>{chunks[0][0], chunks[1][0], chunks[2][0], chunks[3][0]}), (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(joined, json);

  const palisor::testing::PhoneTransferId id{};
  const std::vector<std::uint8_t> probe = palisor::testing::pldp_frame(palisor::testing::kPhoneBundleStream, 0, id, 0, 300, {});
  // While the plane is unavailable the frame is reported and gets no reply, so transfer_in stays
  // unwritten.
  phone[kDataOutUuid].notify(probe);
  EXPECT_EQ(next(), R"(Forward: {"type":"error","message":"received data_out while GATT data plane is unavailable"})");
  expectation_->set(engine::BundleExpectation{"tok12345", "envelope.json"});
  EXPECT_EQ(next(), R"(Forward: {"type":"error","message":"GATT data plane became unavailable"})");
  EXPECT_TRUE(phone[kTransferInUuid].writes().empty());

  // The size is raised first, so that the new expectation and the probe already meet a usable
  // plane.
  set_max_pdu(185);
  expectation_->set(engine::BundleExpectation{"tok12345", "journal.jsonl"});
  phone[kDataOutUuid].notify(probe);
  writes_->try_send(engine::WriteRequest{2, {'{', '}'}, engine::WriteTarget::ManifestIn});
  EXPECT_EQ(next(), "WriteDone 2: ok");  // the probe was answered before the write was taken
  const auto replies = phone[kTransferInUuid].writes();
  ASSERT_EQ(replies.size(), 1u);
  // The reply is the bare JSON without a marker byte; it is not framed in chunks as a write
  // request is.
  EXPECT_EQ(std::string(replies[0].begin(), replies[0].end()),
            R"({"kind":"data_nack","transfer_id":"00000000-0000-0000-0000-000000000000","expected_offset":0})");
}

// A services change while a chunk is being written abandons the request unreported; the engine
// hands the same write over again once the link is ready, and a hand-over left in the channel
// from before the change is drained.
TEST_F(LinkTaskTest, AServicesChangeDuringAChunkedWriteAbandonsItForTheEngineToHandOverAgain) {
  PhoneService before(40), after(41);
  add_phone({{before.service}, {after.service}}, true);
  start(true);
  EXPECT_EQ(next(3), (std::vector<std::string>{"Connecting", "Connected", kReadyAgain}));
  // A held write is recorded but does not complete, so the task stays inside the first chunk until
  // the change arrives. The characteristics of `after` are not held.
  before[kStateInUuid].hold_writes(true);
  std::vector<std::uint8_t> payload(400, 'x');
  writes_->try_send(engine::WriteRequest{5, payload, engine::WriteTarget::StateIn});
  while (before[kStateInUuid].writes().empty()) std::this_thread::yield();
  writes_->try_send(engine::WriteRequest{6, {'{', '}'}, engine::WriteTarget::StateIn});  // handed over before the change
  gatt_->connection->change_services();
  EXPECT_EQ(next(3), (std::vector<std::string>{"Rediscovering", "Connected", kReadyAgain}));
  EXPECT_EQ(before[kStateInUuid].writes().size(), 1u);  // the rest of the chunks stay unwritten
  // Handed over after the ready event, because whatever is in the channel before that is drained.
  writes_->try_send(engine::WriteRequest{5, payload, engine::WriteTarget::StateIn});
  EXPECT_EQ(next(), "WriteDone 5: ok");
  // 400 bytes take three chunks, with payloads of 177, 181 and 42, so the write started from its
  // beginning and did not resume after the first chunk.
  EXPECT_EQ(after[kStateInUuid].writes().size(), 3u);
  writes_->try_send(engine::WriteRequest{7, {'{', '}'}, engine::WriteTarget::StateIn});
  EXPECT_EQ(next(), "WriteDone 7: ok");  // write 6 was drained, not written
  // Three chunks of write 5 and one of write 7; write 6 would have made it five.
  EXPECT_EQ(after[kStateInUuid].writes().size(), 4u);
}

// A lost link during a chunk ends the session with the disconnect text and no outcome.
TEST_F(LinkTaskTest, ADisconnectDuringAChunkEndsTheSessionWithoutAnOutcome) {
  PhoneService phone(40);
  add_phone({{phone.service}}, true);
  start(true);
  EXPECT_EQ(next(3), (std::vector<std::string>{"Connecting", "Connected", kReadyAgain}));
  phone[kTransferInUuid].hold_writes(true);
  // 300 bytes make two chunks, so the single write counted at the end shows that the second never
  // went out.
  writes_->try_send(engine::WriteRequest{1, std::vector<std::uint8_t>(300, 'x'), engine::WriteTarget::TransferIn});
  while (phone[kTransferInUuid].writes().empty()) std::this_thread::yield();
  gatt_->connection->set_connected(false);
  EXPECT_EQ(next(), "Reconnecting: Bluetooth device disconnected");
  EXPECT_EQ(phone[kTransferInUuid].writes().size(), 1u);
}

TEST_F(LinkTaskTest, AnAbortedTaskClosesItsLink) {
  // Built without data_out, which is why the ready event below reports the plane as unavailable.
  PhoneService phone(40, false);
  add_phone({{phone.service}}, true);
  start(true);
  EXPECT_EQ(next(3), (std::vector<std::string>{"Connecting", "Connected",
                                               "Ready announce=false checkout_in=true transfer_in=true plane=unavailable"}));
  task_->abort();
  // abort() alone does not wait, and the checks below need the cleanup to be over.
  join_task();
  EXPECT_EQ(phone[kCmdOutUuid].value_handlers(), 0);
  EXPECT_EQ(gatt_->connection->handlers(), 0);
  EXPECT_EQ(gatt_->sessions_open, 0);
  EXPECT_TRUE(phone.service->closed());
}

}  // namespace
}  // namespace palisor::ble_helper::link
