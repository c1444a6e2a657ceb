// The notification queues, the pass's batch and the link signals: overflow under the current
// epoch fails the next batch, an older one is discarded, batches take at most 32 phone commands
// and one frame, and a services change seen with a lost link is dropped.
#include "link/notifications.hpp"
#include "platform/sim_platform.hpp"

#include <gtest/gtest.h>

namespace palisor::ble_helper::link {
namespace {

// One byte is enough to tell items apart; the epoch says under which registration the item
// arrived.
NotificationItem item(std::uint8_t byte, std::uint64_t epoch) { return NotificationItem{std::vector<std::uint8_t>{byte}, epoch}; }

// Reads the byte alternative of each value, so an item that holds an error text would throw here.
std::vector<int> item_values(const std::vector<NotificationItem>& items) {
  std::vector<int> out;
  for (const auto& i : items) out.push_back(std::get<0>(i.value).at(0));
  return out;
}

TEST(NotificationQueues, TheThirtyThirdCommandOverflowsTheNextBatch) {
  NotificationQueue cmd(kCmdOutCapacity, true);
  NotificationQueue data(kDataOutCapacity, false);
  PendingInputs pending;
  // The queue has room for 32, so the item with the value 32 is the one that overflows it. The
  // overflow is recorded under epoch 0, the current one in the call below.
  for (int i = 0; i < 33; ++i) cmd.offer(item(static_cast<std::uint8_t>(i), 0));
  EXPECT_EQ(collect_session_inputs(cmd, 0, data, 1, pending).error(), "cmd_out notification queue overflow");

  // Forty waiting without an overflow: 32, then 8, each batch after the pending item.
  NotificationQueue fresh(kCmdOutCapacity, true);
  // An item left pending counts towards the batch: this one and the 31 offered next make 32, and
  // it comes out first.
  pending.cmd_out = item(99, 1);
  for (int i = 0; i < 31; ++i) fresh.offer(item(static_cast<std::uint8_t>(i), 1));
  auto first = collect_session_inputs(fresh, 1, data, 1, pending);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cmd_out.size(), 32u);
  EXPECT_EQ(first->cmd_out.front().epoch, 1u);
  EXPECT_EQ(std::get<0>(first->cmd_out.front().value).at(0), 99);
  for (int i = 0; i < 8; ++i) fresh.offer(item(static_cast<std::uint8_t>(100 + i), 1));
  auto second = collect_session_inputs(fresh, 1, data, 1, pending);
  // The pending item was used up by the first batch, so the second holds only the eight new ones.
  EXPECT_EQ(item_values(second->cmd_out), (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107}));
}

TEST(NotificationQueues, AnOverflowOfAnOlderEpochIsDiscarded) {
  NotificationQueue cmd(2, true);
  NotificationQueue data(2, false);
  PendingInputs pending;
  // Two items fit and the third overflows, here under epoch 4 and in the next line under epoch 6,
  // while the batch is collected for epochs 5 and 7.
  for (int i = 0; i < 3; ++i) cmd.offer(item(1, 4));
  for (int i = 0; i < 3; ++i) data.offer(item(2, 6));
  // A rediscovery moved both epochs on: the records are dropped, the items still come (the loop
  // drops them by their epoch).
  auto batch = collect_session_inputs(cmd, 5, data, 7, pending);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->cmd_out.size(), 2u);
  ASSERT_TRUE(batch->data_out);
  EXPECT_EQ(batch->data_out->epoch, 6u);
  // The data_out overflow of the current epoch.
  data.offer(item(3, 7));
  // One frame of epoch 6 is still queued, since a batch takes a single frame. The first offer of
  // epoch 7 fills the second place, and this one overflows.
  data.offer(item(3, 7));
  EXPECT_EQ(collect_session_inputs(cmd, 5, data, 7, pending).error(), "data_out notification queue overflow");
  // A closed queue drops what is offered.
  cmd.close();
  cmd.offer(item(9, 5));
  EXPECT_FALSE(cmd.try_take());
}

TEST(NotificationQueues, OneFrameAPassAfterTheExpectation) {
  NotificationQueue cmd(kCmdOutCapacity, true);
  NotificationQueue data(kDataOutCapacity, false);
  PendingInputs pending;
  pending.expectation = engine::TransferExpectation{};
  data.offer(item(1, 1));
  data.offer(item(2, 1));
  auto batch = collect_session_inputs(cmd, 0, data, 1, pending);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->expectation.has_value());
  EXPECT_EQ(std::get<0>(batch->data_out->value).at(0), 1);
  // The expectation is moved into the batch, so the next pass does not see it again.
  EXPECT_FALSE(pending.expectation);
  EXPECT_EQ(std::get<0>(collect_session_inputs(cmd, 0, data, 1, pending)->data_out->value).at(0), 2);
}

TEST(NotificationHandlers, RegistrationsQueueUnderTheirEpochAndReplaceTheOldOne) {
  auto cmd_out = std::make_shared<ble::SimCharacteristic>();
  auto first = std::make_shared<NotificationQueue>(kCmdOutCapacity, true);
  // One slot holds the current registration, and registering through it again replaces what it
  // held.
  std::optional<HandlerRegistration> handler;
  ASSERT_TRUE(register_cmd_out_handler(handler, cmd_out, first, 0));
  cmd_out->notify(std::vector<std::uint8_t>{7});
  // A failed read is queued as well, as the error's text with its code, and keeps its place after
  // the byte before it.
  cmd_out->notify(std::unexpected(ble::PlatformError{0x80000013, "The object has been closed."}));
  auto second = std::make_shared<NotificationQueue>(kCmdOutCapacity, true);
  ASSERT_TRUE(register_cmd_out_handler(handler, cmd_out, second, 1));
  // A count of one shows that the old handler was removed; with both in place the next value would
  // reach both queues.
  EXPECT_EQ(cmd_out->value_handlers(), 1);
  cmd_out->notify(std::vector<std::uint8_t>{8});
  auto a = first->try_take();
  auto b = first->try_take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<0>(a->value), std::vector<std::uint8_t>{7});
  EXPECT_EQ(std::get<1>(b->value), "The object has been closed. (0x80000013)");
  EXPECT_FALSE(first->try_take());
  auto c = second->try_take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->epoch, 1u);
  // A missing cmd_out is an error, and the old handler is given up all the same, as the count in
  // the next check shows.
  EXPECT_EQ(register_cmd_out_handler(handler, nullptr, second, 2).error(), "cmd_out characteristic not available");
  EXPECT_EQ(cmd_out->value_handlers(), 0);

  std::optional<HandlerRegistration> data_handler;
  // A missing data_out is not an error: the call succeeds with false, and true means that a
  // handler was registered.
  EXPECT_EQ(register_data_out_handler(data_handler, nullptr, second, 1), false);
  auto data_out = std::make_shared<ble::SimCharacteristic>();
  EXPECT_EQ(register_data_out_handler(data_handler, data_out, second, 1), true);
  EXPECT_EQ(data_out->value_handlers(), 1);
}

TEST(LinkSignalsCheck, ConnectionAndServiceChanges) {
  LinkSignals signals;
  std::vector<std::string> lines;
  ble::Result<bool> status = true;
  // Captures `status` by reference, so each assignment below changes what the next check reads.
  auto connected = [&status] { return status; };
  auto check = [&] {
    LinkSignal s = check_link_signals(signals, connected);
    if (std::holds_alternative<Quiet>(s)) return std::string("quiet");
    if (std::holds_alternative<ServicesChanged>(s)) return std::string("services changed");
    return "lost: " + std::get<LinkLost>(s).message;
  };
  // The event only asks for a look at the status; the link counts as lost by what that read
  // returns.
  signals.on_connection_status_changed();
  EXPECT_EQ(check(), "quiet");  // still connected
  signals.on_services_changed([&lines](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(check(), "services changed");
  // The check before this one used the signal up, so one change is not reported twice.
  EXPECT_EQ(check(), "quiet");
  status = false;
  // No line sink is given here, so the change is noted without a line; the last check of the test
  // finds just the one from before.
  signals.on_services_changed(nullptr);
  signals.on_connection_status_changed();
  EXPECT_EQ(check(), "lost: Bluetooth device disconnected");
  EXPECT_EQ(check(), "quiet");  // the services change went with the lost link
  // A status that cannot be read counts as a lost link, with the read error as its message.
  status = std::unexpected(ble::PlatformError{0x80004005, "Unspecified error"});
  signals.on_connection_status_changed();
  EXPECT_EQ(check(), "lost: read Bluetooth connection status: Unspecified error (0x80004005)");
  EXPECT_EQ(lines, std::vector<std::string>{"GattServicesChanged event fired"});
}

}  // namespace
}  // namespace palisor::ble_helper::link
