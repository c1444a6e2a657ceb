// The data plane on a link: a burst of frames handled in one call with one reply written to
// transfer_in, the delivery forwarded after that write, frames of an older registration dropped,
// the errors that end the session loop, and a control write that outlasts the transfer deadline.
#include "link/data_plane_io.hpp"
#include "platform/sim_platform.hpp"

#include "link_fixture.hpp"

#include <chrono>
#include <thread>

namespace palisor::ble_helper::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 44-byte header and then the payload: 8 bytes up to the flags, 16 of transfer id, 8 each
// of offset and total, 2 of payload length and 2 zeros. The id is the same in each frame, so
// frames built here belong to one transfer. Just the low byte of flags is written, so a flag above
// 0xff would be lost.
Bytes pldp_io_frame(std::uint8_t kind, std::uint16_t flags, std::uint64_t offset, std::uint64_t total, const Bytes& payload) {
  Bytes f{'P', 'L', 'D', 'P', 1, kind, static_cast<std::uint8_t>(flags), 0};
  f.insert(f.end(), 16, 0xab);
  // Offset goes before total, both low byte first: 300 is 0x012c and is written as 2c 01 followed
  // by six zeros.
  for (const std::uint64_t v : {offset, total}) {
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The length has 16 bits, so 150 becomes 96 00 and a payload above 65535 bytes would wrap.
  f.push_back(static_cast<std::uint8_t>(payload.size()));
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  f.insert(f.end(), 2, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

class DataPlaneIoTest : public LinkFixture {
 protected:
  std::expected<void, std::string> receive(NotificationItem first, bool gatt = true, bool with_transfer_in = true) {
    return run(receive_data_frame(plane(gatt, with_transfer_in ? &transfer_in_ : nullptr), std::move(first)));
  }
  // The 1 is the registration that an item must carry to be read, and the 3 is the generation
  // events() expects back. The receiver, the queue and the deadline belong to the fixture, so a
  // second call goes on with the transfer the first one began.
  DataPlaneLink plane(bool gatt, ble::GattCharacteristic* transfer_in) {
    return DataPlaneLink{wait(), receiver_, queue_, 1, gatt, transfer_in, events_tx_, 3, deadline_};
  }
  // Takes what is in the channel without waiting, so a later call returns just the events sent
  // since.
  std::vector<std::string> events() {
    std::vector<std::string> lines;
    while (auto e = events_rx_.try_receive()) {
      EXPECT_EQ(e->generation, 3u);
      // An event of another kind than Forward makes std::get throw, which fails the test.
      std::string line = wire::emit_line(std::get<engine::session::Forward>(e->kind).event);
      line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // Nothing is cleared here, so the list holds the writes of earlier calls in the same test too.
  std::vector<std::string> writes() {
    std::vector<std::string> texts;
    for (const auto& w : transfer_in_.writes()) texts.emplace_back(w.begin(), w.end());
    return texts;
  }

  DataPlaneReceiver receiver_{clock_};
  TransferDeadline deadline_;
  NotificationQueue queue_{kDataOutCapacity, false};
  ble::SimCharacteristic transfer_in_;
  // Declared before the two references below, which bind to its halves and are initialized in
  // declaration order.
  std::pair<rt::Sender<engine::SessionEvent>, rt::Receiver<engine::SessionEvent>> channel_ =
      rt::bounded_channel<engine::SessionEvent>(engine::kSessionEventCapacity);
  rt::Sender<engine::SessionEvent>& events_tx_ = channel_.first;
  rt::Receiver<engine::SessionEvent>& events_rx_ = channel_.second;
};

// The text form of the sixteen 0xab bytes that pldp_io_frame puts in as the transfer id.
const std::string kId = "abababab-abab-abab-abab-abababababab";

TEST_F(DataPlaneIoTest, ABurstOfTwoBundleFramesWritesOneAckAndThenForwardsTheChunk) {
  (void)receiver_.apply_expectation(engine::BundleExpectation{"tok12345", "envelope.json"}, true);
  // Bytes 4 and 5 hold the payload length high byte first, unlike the frame header: 0x011e is 286,
  // which with these 14 bytes makes 300.
  Bytes chunk{1, 0, 0, 0, 0x01, 0x1e, 0, 0, 0, 0, 0, 0, 0, 0};
  chunk.resize(300, 0x42);
  queue_.offer(NotificationItem{Bytes{1, 2, 3}, 0});  // garbage of an older registration: dropped unread
  // Queued before the call, so the final half is already waiting when the first half is handled.
  // That is why no acknowledgement at 150 is written.
  queue_.offer(NotificationItem{pldp_io_frame(2, 1, 150, 300, Bytes(chunk.begin() + 150, chunk.end())), 1});
  ASSERT_TRUE(receive(NotificationItem{pldp_io_frame(2, 0, 0, 300, Bytes(chunk.begin(), chunk.begin() + 150)), 1}));
  EXPECT_EQ(writes(), std::vector<std::string>{R"({"kind":"data_ack","transfer_id":")" + kId + R"(","next_offset":300})"});
  const auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  // Just the start is compared; the base64 data and the duration follow it.
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"l2cap_bundle_chunk","token":"tok12345","member_id":"envelope.json","offset":0,"byte_count":286,)"))
      << lines[0];
}

TEST_F(DataPlaneIoTest, AProgressAckIsWrittenWhenTheQueueIsEmpty) {
  ASSERT_TRUE(receive(NotificationItem{pldp_io_frame(1, 0, 0, 100, Bytes(10, 1)), 1}));
  EXPECT_EQ(writes(), std::vector<std::string>{R"({"kind":"data_ack","transfer_id":")" + kId + R"(","next_offset":10})"});
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(DataPlaneIoTest, ErrorsThatEndTheLoopOrOnlyReport) {
  // An item that holds a string instead of bytes is a failed read, and its text ends up behind the
  // prefix.
  EXPECT_EQ(receive(NotificationItem{std::string("The object has been closed."), 1}).error(),
            "read data_out notification: The object has been closed.");
  // Without the GATT data plane the frame is reported as an event and the call still succeeds, so
  // the session loop would go on.
  EXPECT_TRUE(receive(NotificationItem{pldp_io_frame(1, 0, 0, 10, {}), 1}, false));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"error","message":"received data_out while GATT data plane is unavailable"})"});
  // An empty, non-final frame at offset 0 needs a reply, so the missing characteristic matters at
  // once.
  EXPECT_EQ(receive(NotificationItem{pldp_io_frame(1, 0, 0, 10, {}), 1}, true, false).error(),
            "data control target unavailable: transfer_in characteristic not available");
  // Clears what the case above left behind, since a reply still counted as pending would get the
  // next frame refused.
  receiver_.reset();
  ble::SimCharacteristic refusing(ble::GattWriteResult{3, std::nullopt});
  EXPECT_EQ(run(receive_data_frame(plane(true, &refusing), NotificationItem{pldp_io_frame(1, 0, 0, 10, {}), 1})).error(),
            "GATT data control write failed: GATT write failed: status=GattCommunicationStatus(3), protocol_error=None");
}

// The first acknowledgement arms the deadline (30 s and one per started 10240 bytes: 31 s); the
// terminal acknowledgement, written 25 s later, hangs: 6 s into it the deadline passes, the write
// is given up and the bundle member gets its abort.
TEST_F(DataPlaneIoTest, AControlWriteThatOutlastsTheTransferDeadlineExpiresTheTransfer) {
  (void)receiver_.apply_expectation(engine::BundleExpectation{"tok12345", "envelope.json"}, true);
  Bytes chunk{1, 0, 0, 0, 0x01, 0x1e, 0, 0, 0, 0, 0, 0, 0, 0};
  chunk.resize(300, 0x42);
  // With the queue empty the acknowledgement at 150 is written at once, and the deadline is armed
  // with it.
  ASSERT_TRUE(receive(NotificationItem{pldp_io_frame(2, 0, 0, 300, Bytes(chunk.begin(), chunk.begin() + 150)), 1}));
  EXPECT_EQ(writes(), std::vector<std::string>{R"({"kind":"data_ack","transfer_id":")" + kId + R"(","next_offset":150})"});
  ASSERT_TRUE(deadline_.armed());
  EXPECT_EQ(*deadline_.at() - clock_.now_steady(), std::chrono::seconds(31));

  clock_.advance(std::chrono::seconds(25));
  transfer_in_.hold_writes(true);
  // Runs as a task because the write hangs and this thread has to move the clock meanwhile.
  auto task = rt::spawn_task(runtime_.io().get_executor(),
                             receive_data_frame(plane(true, &transfer_in_),
                                                NotificationItem{pldp_io_frame(2, 1, 150, 300, Bytes(chunk.begin() + 150, chunk.end())), 1}));
  clock_.wait_for_timers(1);  // the deadline's timer (or the write's own 10-second bound)
  clock_.advance(std::chrono::seconds(5));
  // 30 s of the 31 have passed. The write's own bound would end at 25 + 10 = 35 s, so an end at 31
  // s can come from the deadline alone.
  EXPECT_FALSE(task.finished());
  clock_.advance(std::chrono::seconds(1));
  // Bounded, so a write that is not raced fails here instead of hanging the suite.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!task.finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // Read before the abort below, which finishes the task as well.
  const bool raced = task.finished();
  if (!raced) {
    // The task uses members of the fixture, so it has to end before the assertion below can leave
    // the test.
    task.abort();
    while (!task.finished()) std::this_thread::yield();
  }
  ASSERT_TRUE(raced) << "the control write was not given up at the deadline";
  EXPECT_EQ(join(task), std::unexpected(std::string("GATT data control write exceeded transfer deadline")));
  EXPECT_EQ(writes().size(), 2u);  // the terminal acknowledgement went out and was never answered
  EXPECT_FALSE(deadline_.armed());
  // No chunk event is among these although all 300 bytes arrived, because the delivery waits for
  // the terminal write.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"type":"error","message":"GATT bundle transfer was fully received but its terminal control write failed; the held completion timed out awaiting a retransmit or settle, and is discarded"})",
                          R"({"type":"error","message":"GATT data-plane transfer timed out"})",
                          R"({"type":"l2cap_bundle_abort","token":"tok12345","member_id":"envelope.json","reason":"GATT data-plane transfer timed out"})"}));
  // A flag left set would make the receiver refuse the next frame.
  EXPECT_FALSE(receiver_.control_in_flight());
}

}  // namespace
}  // namespace palisor::ble_helper::link
