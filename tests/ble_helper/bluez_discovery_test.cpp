// The BlueZ platform's advertisement watcher on the fake BlueZ, in this process and without the
// engine: what the watcher hears once bluetoothd has restarted depends on the discovery session
// alone, as when the engine reads the radio only after the new bluetoothd listed the adapter
// powered and so sees no change.
#include "bluez_phone.hpp"

#include "platform/bluez/bluez_platform.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace palisor::testing {
// Named, so the unity build keeps these apart from the other helper suites' helpers.
namespace bluez_discovery {

using fake_bluez::FakeBluez;
using ble_helper::ble::AdvertisementReceived;
using ble_helper::ble::Result;

// The system bus of this process is the fake's while it lives.
struct SystemBusIs {
  explicit SystemBusIs(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBusIs() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  SystemBusIs(const SystemBusIs&) = delete;
  SystemBusIs& operator=(const SystemBusIs&) = delete;
};

// The addresses the watcher reported, and the platform's warnings.
struct Heard {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::uint64_t> addresses;
  std::vector<std::string> warnings;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return addresses.size();
  }
  // Whether more than `before` addresses are there within `step` (one advertisement's wait).
  bool more_than(std::size_t before, std::chrono::milliseconds step) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, step, [&] { return addresses.size() > before; });
  }
};

struct Restart {
  const char* name;
  std::function<void(FakeBluez&)> run;
};

TEST(BluezDiscoveryAfterARestart, TheWatcherHearsThePhoneAgain) {
  const std::vector<Restart> restarts = {
      {"NoGap", [](FakeBluez& fake) { fake.restart(); }},
      {"OwnerlessGap",
       [](FakeBluez& fake) {
         fake.stop_bluetoothd();
         fake.start_bluetoothd();
       }},
      // bluetoothd powers its adapters off as it exits; the new one lists the adapter off and then
      // powers it on.
      {"ListedPoweredOff",
       [](FakeBluez& fake) {
         fake.stop_bluetoothd();
         fake.set_powered(false);
         fake.start_bluetoothd();
         fake.set_powered(true);
       }},
  };
  for (const Restart& restart : restarts) {
    SCOPED_TRACE(restart.name);
    auto started = FakeBluez::start();
    ASSERT_TRUE(started) << started.error();
    FakeBluez& fake = **started;
    fake_bluez::DeviceScript phone = bluez_phone::device();
    phone.paired = true;  // exported from the start; heard only from its advertisements
    phone.rssi.reset();
    fake.add_device(phone);

    auto heard = std::make_shared<Heard>();
    {
      SystemBusIs bus(fake.address());
      auto platform = ble_helper::ble::bluez::BluezPlatform::open([heard](const std::string& text) {
        std::lock_guard lock(heard->mutex);
        heard->warnings.push_back(text);
      });
      ASSERT_TRUE(platform) << platform.error().text();
      auto lookup = (*platform)->default_adapter();
      ASSERT_TRUE(lookup);
      auto found = std::make_shared<std::promise<void>>();
      ASSERT_TRUE((*lookup)->on_completed([found] { found->set_value(); }));
      ASSERT_EQ(found->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << "no adapter lookup";
      ASSERT_TRUE((*lookup)->results() && *(*lookup)->results());

      auto watcher = (*platform)->create_watcher();
      ASSERT_TRUE(watcher);
      ASSERT_TRUE((*watcher)->add_received([heard](const AdvertisementReceived& event) -> Result<void> {
        if (auto address = event.address()) {
          std::lock_guard lock(heard->mutex);
          heard->addresses.push_back(*address);
        }
        heard->arrived.notify_all();
        return {};
      }));
      ASSERT_TRUE((*watcher)->start());
      ASSERT_TRUE(fake.discovering());

      restart.run(fake);
      // The phone advertises until the watcher hears it (a bound only a watcher that never
      // discovers again reaches).
      const std::size_t before = heard->count();
      bool again = false;
      for (int i = 0; i < 600 && !again; ++i) {
        fake.advertise(bluez_phone::kAddress, static_cast<std::int16_t>(-50 - i % 2));
        again = heard->more_than(before, std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(again) << "the watcher heard nothing after bluetoothd restarted";
      EXPECT_TRUE(fake.discovering());
      EXPECT_TRUE((*watcher)->stop());
    }
    std::lock_guard lock(heard->mutex);
    EXPECT_EQ(heard->warnings, std::vector<std::string>{});
  }
}

}  // namespace bluez_discovery
}  // namespace palisor::testing
