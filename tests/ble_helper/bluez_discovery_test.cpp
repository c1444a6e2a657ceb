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
#include <thread>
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

// The platform on the fake's bus with one paired phone, heard only from its advertisements.
struct WatcherOnFake {
  std::unique_ptr<FakeBluez> fake;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::unique_ptr<ble_helper::ble::bluez::BluezPlatform> platform;
  ble_helper::ble::WatcherPtr watcher;

  // Starts the fake and the platform, and finds the adapter; fails the test otherwise.
  void open() {
    auto started = FakeBluez::start();
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    fake_bluez::DeviceScript phone = bluez_phone::device();
    phone.paired = true;
    phone.rssi.reset();
    fake->add_device(phone);
    SystemBusIs bus(fake->address());
    auto opened = ble_helper::ble::bluez::BluezPlatform::open([heard = heard](const std::string& text) {
      std::lock_guard lock(heard->mutex);
      heard->warnings.push_back(text);
    });
    ASSERT_TRUE(opened) << opened.error().text();
    platform = std::move(*opened);
    auto lookup = platform->default_adapter();
    ASSERT_TRUE(lookup);
    auto found = std::make_shared<std::promise<void>>();
    ASSERT_TRUE((*lookup)->on_completed([found] { found->set_value(); }));
    ASSERT_EQ(found->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << "no adapter lookup";
    ASSERT_TRUE((*lookup)->results() && *(*lookup)->results());
  }
  // A new watcher, started.
  void start_watcher() {
    auto created = platform->create_watcher();
    ASSERT_TRUE(created);
    watcher = *created;
    ASSERT_TRUE(watcher->add_received([heard = heard](const AdvertisementReceived& event) -> Result<void> {
      if (auto address = event.address()) {
        std::lock_guard lock(heard->mutex);
        heard->addresses.push_back(*address);
      }
      heard->arrived.notify_all();
      return {};
    }));
    ASSERT_TRUE(watcher->start());
  }
  // The phone advertises until the watcher hears it (a bound only a watcher that never discovers
  // again reaches).
  bool hears_the_phone() {
    const std::size_t before = heard->count();
    for (int i = 0; i < 600; ++i) {
      fake->advertise(bluez_phone::kAddress, static_cast<std::int16_t>(-50 - i % 2));
      if (heard->more_than(before, std::chrono::milliseconds(50))) return true;
    }
    return false;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(heard->mutex);
    return heard->warnings;
  }
  // Until the fake has had `count` calls of `member`.
  bool calls_of(const std::string& member, std::size_t count) {
    for (int i = 0; i < 2000 && fake->call_count(member) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fake->call_count(member) >= count;
  }
  // Until the platform's bus has asked the fake for its objects more than `before` times.
  bool listed_since(std::size_t before) {
    for (int i = 0; i < 2000 && fake->call_count("GetManagedObjects") <= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fake->call_count("GetManagedObjects") > before;
  }
};

struct Restart {
  const char* name;
  std::function<void(WatcherOnFake&)> run;
};

TEST(BluezDiscoveryAfterARestart, TheWatcherHearsThePhoneAgain) {
  const std::vector<Restart> restarts = {
      {"NoGap", [](WatcherOnFake& world) { world.fake->restart(); }},
      {"OwnerlessGap",
       [](WatcherOnFake& world) {
         world.fake->stop_bluetoothd();
         world.fake->start_bluetoothd();
       }},
      // bluetoothd powers its adapters off as it exits; the new one lists the adapter off and then
      // powers it on.
      {"ListedPoweredOff",
       [](WatcherOnFake& world) {
         world.fake->stop_bluetoothd();
         world.fake->set_powered(false);
         const std::size_t listings = world.fake->call_count("GetManagedObjects");
         world.fake->start_bluetoothd();
         ASSERT_TRUE(world.listed_since(listings)) << "the platform never listed the new bluetoothd";
         world.fake->set_powered(true);
       }},
  };
  for (const Restart& restart : restarts) {
    SCOPED_TRACE(restart.name);
    WatcherOnFake world;
    ASSERT_NO_FATAL_FAILURE(world.open());
    ASSERT_NO_FATAL_FAILURE(world.start_watcher());
    ASSERT_TRUE(world.fake->discovering());
    restart.run(world);
    EXPECT_TRUE(world.hears_the_phone()) << "the watcher heard nothing after bluetoothd restarted";
    EXPECT_TRUE(world.fake->discovering());
    EXPECT_TRUE(world.watcher->stop());
    EXPECT_EQ(world.warnings(), std::vector<std::string>{});
  }
}

// A scan started while a new bluetoothd has org.bluez but the platform has not had its listing yet
// reaches the new bluetoothd first; the session's own start once the listing came is answered
// InProgress, which is the session bluetoothd holds, not a failure.
TEST(BluezDiscoveryAfterARestart, AStartBeforeTheNewListingIsTheSessionHeld) {
  WatcherOnFake world;
  ASSERT_NO_FATAL_FAILURE(world.open());
  ASSERT_NO_FATAL_FAILURE(world.start_watcher());
  world.fake->hold_listings(true);
  const std::size_t listings = world.fake->call_count("GetManagedObjects");
  world.fake->restart();
  ASSERT_TRUE(world.listed_since(listings)) << "the platform never asked the new bluetoothd for its objects";
  EXPECT_TRUE(world.watcher->stop());
  ASSERT_NO_FATAL_FAILURE(world.start_watcher());
  EXPECT_TRUE(world.fake->discovering());
  world.fake->hold_listings(false);
  EXPECT_TRUE(world.hears_the_phone());
  ASSERT_TRUE(world.calls_of("StartDiscovery", 3)) << "the session did not start again after the listing";
  // Held, so the watcher's stop ends it: bluetoothd does not scan on for nobody.
  EXPECT_TRUE(world.watcher->stop());
  EXPECT_TRUE(world.calls_of("StopDiscovery", 1)) << "the watcher's stop sent no StopDiscovery";
  EXPECT_EQ(world.warnings(), std::vector<std::string>{});
}

}  // namespace bluez_discovery
}  // namespace palisor::testing
