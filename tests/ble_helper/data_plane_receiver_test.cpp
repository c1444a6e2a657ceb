// The data-plane receiver on the virtual clock: coalesced acknowledgements, the delivery after
// the terminal write, settle and re-arm, limits, gaps and duplicates, superseded clips, the
// transfer deadline and refused frames. Replies and events are compared as the text they carry.
#include "link/data_plane_receiver.hpp"

#include "platform/clock/manual_clock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace palisor::ble_helper::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

Bytes pldp(std::uint8_t kind, std::uint16_t flags, std::uint8_t id, std::uint64_t offset, std::uint64_t total,
           const Bytes& payload) {
  Bytes f{'P', 'L', 'D', 'P', 1, kind};
  auto le = [&f](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(flags, 2);
  f.insert(f.end(), 15, 0);
  f.push_back(id);
  le(offset, 8);
  le(total, 8);
  le(payload.size(), 2);
  le(0, 2);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
std::string id_text(std::uint8_t id) { return fmt::format("00000000-0000-0000-0000-0000000000{:02x}", id); }
std::string ack(std::uint8_t id, std::uint64_t n) {
  return fmt::format(R"({{"kind":"data_ack","transfer_id":"{}","next_offset":{}}})", id_text(id), n);
}
std::string nack(std::uint8_t id, std::uint64_t n) {
  return fmt::format(R"({{"kind":"data_nack","transfer_id":"{}","expected_offset":{}}})", id_text(id), n);
}
std::string settled(std::uint8_t id, std::uint64_t n) {
  return fmt::format(R"({{"kind":"data_settled","transfer_id":"{}","next_offset":{}}})", id_text(id), n);
}
std::string error_line(std::string_view text) { return fmt::format(R"({{"type":"error","message":"{}"}})", text); }

// A 300-byte bundle chunk frame: version 1, 286 payload bytes at member offset 0.
Bytes chunk_frame() {
  Bytes f{1, 0, 0, 0, 0x01, 0x1e, 0, 0, 0, 0, 0, 0, 0, 0};
  f.resize(300, 0x41);
  return f;
}

class ReceiverTest : public ::testing::Test {
 protected:
  // The reply written (or "-" for none) and the events, one text.
  std::string frame(const Bytes& value) { return describe(receiver_.on_frame(value)); }
  std::string describe(ReceiveStep step) {
    std::string out;
    for (auto& e : step.events) out += line(e) + " | ";
    out += step.write ? std::string(step.write->begin(), step.write->end()) : "-";
    return out;
  }
  std::string written(std::optional<std::string> error = std::nullopt) {
    WrittenStep step = receiver_.on_control_written(error);
    std::string out;
    for (auto& e : step.events) out += (out.empty() ? "" : " | ") + line(e);
    if (step.fatal) out += "fatal: " + *step.fatal;
    return out;
  }
  std::string flush() {
    auto bytes = receiver_.flush();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "-";
  }
  std::string gap_nack() {
    auto bytes = receiver_.nack_gap();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "-";
  }
  static std::string line(const wire::Emit& e) {
    std::string text = wire::emit_line(e);
    text.pop_back();
    return text;
  }
  void expect_bundle() {
    ASSERT_TRUE(receiver_.apply_expectation(engine::BundleExpectation{"tok12345", "journal.jsonl"}, true).empty());
  }

  clock::ManualClock clock_;
  DataPlaneReceiver receiver_{clock_};
};

TEST_F(ReceiverTest, ABundleChunkIsAckedOnceDeliveredAfterTheWriteAndSettledToReArm) {
  expect_bundle();
  const Bytes chunk = chunk_frame();
  EXPECT_EQ(frame(pldp(2, 0, 1, 0, 300, Bytes(chunk.begin(), chunk.begin() + 150))), "-");  // deferred
  clock_.advance(milliseconds(25));
  EXPECT_EQ(frame(pldp(2, 1, 1, 150, 300, Bytes(chunk.begin() + 150, chunk.end()))), ack(1, 300));
  EXPECT_EQ(flush(), "-");  // the deferred one was discarded
  EXPECT_EQ(written(), line(wire::build_l2cap_event(
                          wire::BundleChunkDelivery{"tok12345", "journal.jsonl", 0, Bytes(286, 0x41)}, 25)));
  // A retransmit of the completed transfer is answered from the held completion.
  EXPECT_EQ(frame(pldp(2, 1, 1, 150, 300, Bytes(150, 0x41))), ack(1, 300));
  EXPECT_EQ(written(), "");
  EXPECT_EQ(frame(pldp(2, 3, 1, 300, 300, {})), settled(1, 300));
  EXPECT_EQ(written(), "");
  // Re-armed with the same member: the next chunk starts at once.
  EXPECT_EQ(frame(pldp(2, 0, 2, 0, 20, Bytes(10, 1))), "-");
  EXPECT_EQ(flush(), ack(2, 10));
}

TEST_F(ReceiverTest, EveryEighthProgressAckIsWrittenAndTheRestWhenTheQueueEmpties) {
  std::vector<std::string> writes;
  for (std::uint64_t i = 0; i < 9; ++i) {
    const std::string out = frame(pldp(1, 0, 5, i * 10, 1000, Bytes(10, 7)));
    if (out != "-") {
      writes.push_back(out);
      EXPECT_EQ(written(), "");
    }
  }
  writes.push_back(flush());
  EXPECT_EQ(writes, (std::vector<std::string>{ack(5, 80), ack(5, 90)}));
  EXPECT_EQ(flush(), "-");
}

TEST_F(ReceiverTest, AnOversizeBundleIsNackedAndAbortedAfterTheWrite) {
  expect_bundle();
  EXPECT_EQ(frame(pldp(2, 0, 1, 0, 8207, Bytes(100, 0))), nack(1, 0));
  EXPECT_EQ(written(),
            R"({"type":"l2cap_bundle_abort","token":"tok12345","member_id":"journal.jsonl","reason":"bundle transfer total 8207 exceeds 8206 byte limit"})");
  // The expectation is gone: a further bundle frame is refused.
  EXPECT_EQ(frame(pldp(2, 0, 1, 0, 100, Bytes(10, 0))),
            error_line("GATT data-plane receive error: received PLDP frame without an expected transfer") + " | -");
  // An oversize clip is reported before its nack.
  EXPECT_EQ(frame(pldp(1, 0, 3, 0, 1048577, Bytes(10, 0))),
            error_line("GATT data-plane receive error: audio transfer total 1048577 exceeds 1048576 byte limit") + " | " +
                nack(3, 0));
}

TEST_F(ReceiverTest, GapsDuplicatesAndANewClipSupersedingAnUnfinishedOne) {
  EXPECT_EQ(frame(pldp(1, 0, 1, 0, 100, Bytes(4, 1))), "-");
  // A frame past the position waits for the missing one, then the gap is nacked.
  EXPECT_EQ(frame(pldp(1, 0, 1, 10, 100, Bytes(4, 1))), "-");
  ASSERT_TRUE(receiver_.gap_due().has_value());
  EXPECT_EQ(*receiver_.gap_due(), clock_.now_steady() + kGapWait);
  EXPECT_EQ(gap_nack(), nack(1, 4));
  EXPECT_FALSE(receiver_.gap_due().has_value());
  EXPECT_EQ(written(), "");
  EXPECT_EQ(frame(pldp(1, 0, 1, 0, 100, Bytes(4, 1))), "-");  // duplicate: a plain ack, deferred
  EXPECT_EQ(frame(pldp(1, 0, 9, 4, 100, Bytes(4, 1))), nack(1, 4));  // another transfer mid-way
  EXPECT_EQ(written(), "");
  EXPECT_EQ(frame(pldp(1, 0, 1, 0, 100, {})), nack(1, 4));  // a probe learns the position
  EXPECT_EQ(written(), "");
  // A new clip at offset 0 drops the unfinished one and completes by itself.
  clock_.advance(milliseconds(7));
  EXPECT_EQ(frame(pldp(1, 1, 2, 0, 3, Bytes{1, 2, 3})), ack(2, 3));
  EXPECT_EQ(written(), R"({"type":"l2cap_audio","byte_count":3,"data":"AQID","gatt_ms":0})");
  // The next clip replaces the completed one.
  EXPECT_EQ(frame(pldp(1, 1, 3, 0, 1, Bytes{9})), ack(3, 1));
  EXPECT_EQ(written(), R"({"type":"l2cap_audio","byte_count":1,"data":"CQ==","gatt_ms":0})");
}

// Frames of one clip in the orders bluetoothd's ATT bearers can hand them on: every frame that
// came early is held and taken once the one before it arrives, so the clip completes with acks
// only; a duplicate of a held frame replaces it.
TEST_F(ReceiverTest, FramesOutOfOrderAreTakenOnceTheMissingOneArrives) {
  const std::vector<std::vector<std::uint64_t>> orders{
      {0, 2, 1, 3, 4, 5}, {0, 2, 1, 4, 3, 5}, {0, 5, 4, 3, 2, 1}, {0, 1, 3, 3, 2, 5, 4}, {1, 0, 2, 3, 4, 5}, {2, 1, 0, 3, 5, 4}};
  std::uint8_t id = 1;
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    receiver_.reset();
    ++id;
    Bytes clip(60);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<std::uint8_t>(i * 7 + id);
    std::vector<std::string> replies;
    for (const std::uint64_t k : order) {
      const Bytes payload(clip.begin() + static_cast<long>(k * 10), clip.begin() + static_cast<long>(k * 10 + 10));
      const std::string out = frame(pldp(1, k == 5 ? 1 : 0, id, k * 10, 60, payload));
      if (out == "-") continue;
      replies.push_back(out);
      replies.push_back(written());
    }
    EXPECT_EQ(replies, (std::vector<std::string>{ack(id, 60), line(wire::build_l2cap_event(wire::AudioDelivery{clip, {}}, 0))}));
    EXPECT_FALSE(receiver_.gap_due().has_value());
  }
}

// A transfer whose first frame is late: its early frames start nothing of their own. A frame of
// another transfer finds no receive (here the next bundle chunk, behind a late duplicate of the
// last one), a first frame that never comes is nacked at 0 as an early start always was, and the
// next clip's early frame replaces a completed clip as its first frame would.
TEST_F(ReceiverTest, AReceiveStartedByAnEarlyFrameGivesWayUntilItsFirstFrameCame) {
  expect_bundle();
  EXPECT_EQ(frame(pldp(2, 0, 1, 100, 300, Bytes(100, 1))), "-");
  ASSERT_TRUE(receiver_.gap_due().has_value());
  EXPECT_EQ(frame(pldp(2, 0, 2, 0, 20, Bytes(10, 1))), "-");
  EXPECT_FALSE(receiver_.gap_due().has_value());
  EXPECT_EQ(flush(), ack(2, 10));
  EXPECT_EQ(written(), "");

  receiver_.reset();
  EXPECT_EQ(frame(pldp(1, 0, 9, 10, 60, Bytes(10, 1))), "-");
  clock_.advance(kGapWait);
  EXPECT_EQ(gap_nack(), nack(9, 0));
  EXPECT_EQ(written(), "");
  // Nothing of it is left: a probe of it learns offset 0 of no receive, another clip starts at once.
  EXPECT_EQ(frame(pldp(1, 0, 8, 0, 10, {})), nack(8, 0));
  EXPECT_EQ(written(), "");
  EXPECT_EQ(frame(pldp(1, 1, 7, 0, 2, Bytes{4, 2})), ack(7, 2));
  EXPECT_EQ(written(), R"({"type":"l2cap_audio","byte_count":2,"data":"BAI=","gatt_ms":0})");
  // The next clip's second frame before its first replaces the completed clip all the same.
  EXPECT_EQ(frame(pldp(1, 1, 6, 1, 2, Bytes{3})), "-");
  EXPECT_EQ(frame(pldp(1, 0, 6, 0, 2, Bytes{5})), ack(6, 2));
  EXPECT_EQ(written(), R"({"type":"l2cap_audio","byte_count":2,"data":"BQM=","gatt_ms":0})");
}

TEST_F(ReceiverTest, AFullHoldOrAGapThatOutwaitsItsTimeIsNackedAndTheHeldFramesDropped) {
  EXPECT_EQ(frame(pldp(1, 0, 1, 0, 1000, Bytes(10, 1))), "-");
  for (std::uint64_t k = 2; k < 2 + kEarlyFrames; ++k) EXPECT_EQ(frame(pldp(1, 0, 1, k * 10, 1000, Bytes(10, 1))), "-");
  // One more early frame than the hold takes: the gap is nacked at once.
  EXPECT_EQ(frame(pldp(1, 0, 1, 500, 1000, Bytes(10, 1))), nack(1, 10));
  EXPECT_EQ(written(), "");
  EXPECT_FALSE(receiver_.gap_due().has_value());
  // The held frames went: the missing one alone moves the position by itself.
  EXPECT_EQ(frame(pldp(1, 0, 1, 10, 1000, Bytes(10, 1))), "-");
  EXPECT_EQ(flush(), ack(1, 20));
  EXPECT_EQ(written(), "");

  // A gap that fills from the hold up to a second gap waits for that one afresh.
  EXPECT_EQ(frame(pldp(1, 0, 1, 30, 1000, Bytes(10, 1))), "-");
  EXPECT_EQ(frame(pldp(1, 0, 1, 50, 1000, Bytes(10, 1))), "-");
  clock_.advance(milliseconds(200));
  EXPECT_EQ(frame(pldp(1, 0, 1, 20, 1000, Bytes(10, 1))), "-");
  EXPECT_EQ(*receiver_.gap_due(), clock_.now_steady() + kGapWait);
  EXPECT_EQ(flush(), ack(1, 40));
  EXPECT_EQ(gap_nack(), "-");  // not while the ack is being written
  EXPECT_EQ(written(), "");
  // The wait passes: one nack at the position, a deferred ack going with it.
  EXPECT_EQ(frame(pldp(1, 0, 1, 30, 1000, Bytes(10, 1))), "-");  // a duplicate: a deferred ack
  clock_.advance(kGapWait);
  EXPECT_EQ(gap_nack(), nack(1, 40));
  EXPECT_EQ(written(), "");
  EXPECT_EQ(flush(), "-");
  EXPECT_EQ(gap_nack(), "-");
}

TEST_F(ReceiverTest, AStalledTransferExpiresAtItsDeadline) {
  expect_bundle();
  TransferDeadline deadline;
  // 8206 bytes: 30 s and one started block of 10240 bytes.
  EXPECT_EQ(frame(pldp(2, 0, 1, 0, 8206, Bytes(100, 1))), "-");
  EXPECT_EQ(receiver_.timeout(), std::optional<clock::Duration>(seconds(31)));
  deadline.arm(clock_, receiver_.timeout());
  clock_.advance(seconds(30));
  deadline.arm(clock_, receiver_.timeout());  // an armed deadline is never moved
  clock_.advance(milliseconds(999));
  EXPECT_FALSE(deadline.passed(clock_));
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(deadline.passed(clock_));
  std::vector<std::string> events;
  for (auto& e : receiver_.expire()) events.push_back(line(e));
  EXPECT_EQ(events, (std::vector<std::string>{
                        error_line("GATT data-plane transfer timed out"),
                        R"({"type":"l2cap_bundle_abort","token":"tok12345","member_id":"journal.jsonl","reason":"GATT data-plane transfer timed out"})"}));
  EXPECT_EQ(flush(), "-");  // the deferred ack went with the reset
}

TEST_F(ReceiverTest, RefusedFramesResetTheReceiverAndAnswerNothing) {
  expect_bundle();
  Bytes garbage = pldp(2, 0, 1, 0, 10, Bytes(2, 0));
  garbage[1] = 'X';
  EXPECT_EQ(frame(garbage), error_line("GATT data-plane receive error: invalid PLDP frame: bad PLDP frame magic") + " | -");
  EXPECT_EQ(frame(Bytes(5, 0)),
            error_line("GATT data-plane receive error: invalid PLDP frame: frame is 5 bytes, shorter than the 44-byte header") +
                " | -");
  Bytes flagged = pldp(1, 0, 1, 0, 10, {});
  flagged[6] = 4;
  EXPECT_EQ(frame(flagged),
            error_line("GATT data-plane receive error: invalid PLDP frame: unknown PLDP flag bits in 0x0004") + " | -");
  // A frame while a reply is still being written.
  EXPECT_EQ(frame(pldp(1, 0, 1, 0, 10, {})), nack(1, 0));
  EXPECT_EQ(frame(pldp(1, 0, 1, 0, 10, {})),
            error_line("GATT data-plane receive error: data-plane control write is still pending") + " | -");
  // The bundle expectation went with the first refusal.
  EXPECT_EQ(frame(pldp(2, 0, 1, 0, 10, Bytes(2, 0))),
            error_line("GATT data-plane receive error: received PLDP frame without an expected transfer") + " | -");
}

TEST_F(ReceiverTest, AFailedTerminalWriteKeepsTheCompletionUntilTheSettle) {
  EXPECT_EQ(frame(pldp(1, 1, 4, 0, 2, Bytes{5, 6})), ack(4, 2));
  EXPECT_EQ(written("refused"),
            R"({"type":"log","level":"warn","msg":"GATT terminal control write failed with a completed audio transfer held; awaiting settle or retransmit"})");
  EXPECT_EQ(frame(pldp(1, 3, 4, 2, 2, {})),
            R"({"type":"l2cap_audio","byte_count":2,"data":"BQY=","gatt_ms":0} | )" + settled(4, 2));
  EXPECT_EQ(written("refused"),
            R"({"type":"log","level":"warn","msg":"GATT data control write failed without dropping the link: refused"})");
  // Without a completed transfer a failed write ends the session.
  receiver_.reset();
  EXPECT_EQ(frame(pldp(1, 0, 1, 0, 10, {})), nack(1, 0));
  EXPECT_EQ(written("gone"), "fatal: GATT data control write failed: gone");
}

TEST_F(ReceiverTest, AnExpectationNeedsTheGattDataPlane) {
  std::vector<std::string> events;
  for (auto& e : receiver_.apply_expectation(engine::BundleExpectation{"tok12345", "manifest.json"}, false)) {
    events.push_back(line(e));
  }
  EXPECT_EQ(events, std::vector<std::string>{error_line("GATT data plane became unavailable")});
  EXPECT_EQ(frame(pldp(2, 0, 1, 0, 10, Bytes(2, 0))),
            error_line("GATT data-plane receive error: received PLDP frame without an expected transfer") + " | -");
}

}  // namespace
}  // namespace palisor::ble_helper::link
