// The helper's cache of BlueZ's objects where bluetoothd's signals and its state part: a device
// whose services resolve on a connection bluetoothd never signalled counts as connected.
#include "platform/bluez/objects.hpp"

#include <gtest/gtest.h>

namespace palisor::ble_helper::ble::bluez {
namespace {

constexpr const char* kCachedPhonePath = "/org/bluez/hci0/dev_00_AA_01_01_00_01";

void cache_holding_phone(ObjectCache& cache, bool connected) {
  cache.add(kCachedPhonePath, Interfaces{{kDeviceInterface, Properties{{"Connected", Value(connected)},
                                                            {"ServicesResolved", Value(false)}}}});
}

TEST(BluezObjects, ResolvedServicesStandForAConnectedSignalThatNeverCame) {
  ObjectCache cache;
  cache_holding_phone(cache, false);
  const std::vector<ObjectChange> changes = cache.change(kCachedPhonePath, kDeviceInterface, Properties{{"ServicesResolved", Value(true)}}, {});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].touches("Connected"));
  EXPECT_EQ(as_bool(*cache.properties(kCachedPhonePath, kDeviceInterface), "Connected"), std::optional<bool>(true));

  // bluetoothd clears ServicesResolved before Connected at a disconnect: nothing is made up then.
  cache.change(kCachedPhonePath, kDeviceInterface, Properties{{"ServicesResolved", Value(false)}}, {});
  const std::vector<ObjectChange> gone = cache.change(kCachedPhonePath, kDeviceInterface, Properties{{"Connected", Value(false)}}, {});
  EXPECT_EQ(gone[0].properties, std::vector<std::string>{"Connected"});
  EXPECT_EQ(as_bool(*cache.properties(kCachedPhonePath, kDeviceInterface), "Connected"), std::optional<bool>(false));
}

TEST(BluezObjects, ASignalledConnectionIsLeftAsItWas) {
  ObjectCache cache;
  cache_holding_phone(cache, true);
  const std::vector<ObjectChange> changes = cache.change(kCachedPhonePath, kDeviceInterface, Properties{{"ServicesResolved", Value(true)}}, {});
  EXPECT_EQ(changes[0].properties, std::vector<std::string>{"ServicesResolved"});
  // Another interface's ServicesResolved (none has one) is no device's.
  cache.add(kCachedPhonePath, Interfaces{{kServiceInterface, Properties{}}});
  EXPECT_FALSE(cache.change(kCachedPhonePath, kServiceInterface, Properties{{"ServicesResolved", Value(true)}}, {})[0].touches("Connected"));
}

}  // namespace
}  // namespace palisor::ble_helper::ble::bluez
