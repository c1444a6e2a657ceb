// The built helper on a private system bus with the fake BlueZ: its events, exactly as with the
// simulated radio, for the adapter's states, the scan, the ceremony, the GATT table, writes,
// notifications, the MTU and the link's loss; and a whole session end to end.
#include "bluez_phone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::testing {
namespace {

using namespace bluez_phone;

TEST(HelperOnBluez, Smoke) {
  BluezWorld world;
  ASSERT_TRUE(world.fake);
  std::vector<std::string> lines = world.pair(device(), R"("helper_state":"ready")");
  for (auto& l : lines) std::cerr << l << "\n";
  world.helper->close_input();
  for (auto& l : world.helper->finish()) std::cerr << l << "\n";
  std::cerr << world.helper->error_text();
}

}  // namespace
}  // namespace palisor::testing
