// Write requests to the phone's characteristics and phone commands from cmd_out: the chunks
// written, the failure texts, the checkout refusal for authentication, stale and unreadable items.
#include "link/session_writes.hpp"
#include "platform/sim_platform.hpp"

#include "link_fixture.hpp"

namespace palisor::ble_helper::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs write_request against scripted characteristics: one that accepts, one that refuses, and
// empty slots for those the phone lacks.
class SessionWritesTest : public LinkFixture {
 protected:
  // The fixed id 7 is what outcome() expects back in the event. Chunks are limited to 64 bytes
  // unless a test says otherwise.
  engine::SessionEventKind write(engine::WriteTarget target, Bytes bytes, std::uint16_t max_write_len = 64) {
    return run(write_request(wait(), slots_, max_write_len, engine::WriteRequest{7, std::move(bytes), target}));
  }
  // Reduces both possible events to one string. An event of any other kind makes std::get throw,
  // which fails the test.
  static std::string outcome(const engine::SessionEventKind& kind) {
    if (const auto* done = std::get_if<engine::session::WriteDone>(&kind)) {
      EXPECT_EQ(done->write_id, 7u);
      return done->error.value_or("done");
    }
    return "auth rejected: " + std::get<engine::session::CheckoutAuthRejected>(kind).error;
  }

  std::shared_ptr<ble::SimCharacteristic> state_in_ = std::make_shared<ble::SimCharacteristic>();
  // Refuses each write with status 2 and protocol error 5, the pair that the expected texts below
  // spell out.
  std::shared_ptr<ble::SimCharacteristic> checkout_in_ =
      std::make_shared<ble::SimCharacteristic>(ble::GattWriteResult{2, std::uint8_t{5}});
  // Declared after the characteristics it holds, since members are initialised in order of
  // declaration. The null slots stand for characteristics that were not found.
  CharacteristicSet slots_{nullptr, state_in_, nullptr, checkout_in_, nullptr, nullptr};
};

TEST_F(SessionWritesTest, AWriteGoesOutInItsChunksOrFailsWithItsTarget) {
  Bytes json(200, 'x');
  json[0] = '{';
  EXPECT_EQ(outcome(write(engine::WriteTarget::StateIn, json)), "done");
  const auto chunks = state_in_->writes();
  // Three writes of 64 bytes carry at most 192, so 200 bytes need a fourth.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[3].front(), 0x03);
  // A missing characteristic is reported as a finished write with an error, so the request still
  // gets its answer.
  EXPECT_EQ(outcome(write(engine::WriteTarget::TransferIn, {1})),
            "write to transfer_in failed: transfer_in characteristic not available");
  EXPECT_EQ(outcome(write(engine::WriteTarget::CheckoutIn, Bytes(100, 1))),
            "auth rejected: write to checkout_in failed: GATT write failed: status=GattCommunicationStatus(2), "
            "protocol_error=Some(5)");
  EXPECT_EQ(checkout_in_->writes().size(), 1u);  // the first refused chunk ends the request
  // The same refusal as on checkout_in, but on another target it stays an ordinary write error.
  // Only the checkout target turns it into a rejected authentication.
  slots_.manifest_in = std::make_shared<ble::SimCharacteristic>(ble::GattWriteResult{2, std::uint8_t{5}});
  EXPECT_EQ(outcome(write(engine::WriteTarget::ManifestIn, {1})),
            "write to manifest_in failed: GATT write failed: status=GattCommunicationStatus(2), protocol_error=Some(5)");
}

TEST(CmdOutItems, CurrentItemsBecomeCommandsStaleOnesNothing) {
  // The item's number equals the current one, 2, so its bytes pass through unchanged. Below, an
  // item numbered 1 is stale and yields nothing.
  auto command = forward_cmd_out_item(NotificationItem{Bytes{'{', '}'}, 2}, 2);
  ASSERT_TRUE(command);
  EXPECT_EQ(std::get<engine::session::PhoneCommand>(*command).bytes, (Bytes{'{', '}'}));
  EXPECT_FALSE(forward_cmd_out_item(NotificationItem{Bytes{1}, 1}, 2));
  // An item may carry an error text in place of bytes. If it is current it becomes a warning in
  // the log, not a command.
  auto unreadable = forward_cmd_out_item(NotificationItem{std::string("The object has been closed."), 2}, 2);
  ASSERT_TRUE(unreadable);
  const auto& log = std::get<engine::session::Log>(*unreadable);
  EXPECT_EQ(log.message, "dropping unreadable cmd_out notification: The object has been closed.");
  EXPECT_EQ(log.level, wire::LogLevel::Warn);
}

}  // namespace
}  // namespace palisor::ble_helper::link
