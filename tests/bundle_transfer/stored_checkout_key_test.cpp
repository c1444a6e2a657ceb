// The receiver's checkout key from the bridge's stored pairing record: loaded with the vault lane's
// blocking form on the receiver's own thread, and refused at once on a thread of the runtime's
// pools, where the lane's holder may need that thread.
#include "bundle_transfer/receiver.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "core/base64.hpp"
#include "fake_shell.hpp"
#include "memory_credential_store.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>

namespace palisor::bundle_transfer {
namespace {

using Operation = testing::MemoryCredentialStore::Operation;

struct CheckoutKeyWorld {
  CheckoutKeyWorld() {
    registry->manage(bridge);
    auto entry = std::make_shared<companion::PairingCredentialEntry>(
        [held = credentials]() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> {
          return held;
        });
    auto store = std::make_shared<companion::OsPairingStore>(entry);
    companion::set_pairing_record_store(*bridge, store);
    std::array<std::uint8_t, 32> pairing_key{};
    for (std::size_t i = 0; i < pairing_key.size(); ++i) pairing_key[i] = static_cast<std::uint8_t>(7 + i);
    record.k_pair_b64 = base64::encode(std::span<const std::uint8_t>(pairing_key));
    record.pairing_id = "pairing-1";
    record.device_id = "phone-1";
    record.device_name = "phone";
    EXPECT_TRUE(store->save(record));
  }
  ~CheckoutKeyWorld() { runtime->shutdown(); }

  clock::ManualClock clock;
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<BleBridgeState> bridge = std::make_shared<BleBridgeState>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock, RuntimeOptions{1, 2});
  std::shared_ptr<testing::MemoryCredentialStore> credentials = std::make_shared<testing::MemoryCredentialStore>();
  AppHandle app{registry, std::make_shared<testing::FakeShell>(), runtime, std::make_shared<const config::AppContext>()};
  companion::PairingRecord record;
};

TEST(StoredCheckoutKeyTest, LoadsOnTheReceiversThreadAndIsRefusedOnAPoolThread) {
  CheckoutKeyWorld world;
  const auto expected = checkout_key_of(world.record, "tok-bundle-01");
  ASSERT_TRUE(expected);
  const auto key = stored_checkout_key(world.app, "tok-bundle-01");
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::ranges::equal(key->view(), expected->view()));
  EXPECT_EQ(world.credentials->calls(Operation::Get), 1u);

  // On a blocking thread the lane's turn is not waited for: a wait there could hold the thread its
  // own load would need. Nothing reaches the store.
  std::promise<bool> answered;
  ASSERT_TRUE(world.runtime->spawn_blocking(
      [&] { answered.set_value(stored_checkout_key(world.app, "tok-bundle-01").has_value()); }));
  EXPECT_FALSE(answered.get_future().get());
  EXPECT_EQ(world.credentials->calls(Operation::Get), 1u);
}

}  // namespace
}  // namespace palisor::bundle_transfer
