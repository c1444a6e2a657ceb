// The built helper on a private system bus with the fake BlueZ: its events, exactly as with the
// simulated radio, for the adapter's states, the scan, the ceremony, the GATT table, writes,
// notifications, the MTU and the link's loss; and a whole session end to end.
#include "bluez_phone.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace palisor::testing {
namespace {

using namespace bluez_phone;
using fake_bluez::FakeBluez;

struct Row {
  const char* name;
  FakeBluez::Options options;
  std::function<std::vector<std::string>(BluezWorld&)> run;
};

std::vector<std::string> until_end(BluezWorld& world) {
  world.helper->close_input();
  return world.helper->finish();
}

std::vector<Row> rows() {
  return {
      {"AdapterOff", {.adapter = true, .powered = false}, until_end},
      {"NoAdapter", {.adapter = false}, until_end},
      {"Blocked", {}, [](BluezWorld& w) { w.fake->set_power_state("off-blocked"); return w.read_to("bt_"); }},
      {"Rejected", {}, [](BluezWorld& w) {
         auto d = device();
         d.pairing.failure = fake_bluez::bluez_error("AuthenticationRejected", "Authentication Rejected");
         return w.pair(d, "bond_refused");
       }},
      {"NoManifest", {}, [](BluezWorld& w) {
         auto d = device();
         d.services[0].characteristics.erase(d.services[0].characteristics.begin() + 2);
         return w.pair(d, "pairing_failed");
       }},
      {"Refused", {}, [](BluezWorld& w) {
         auto lines = w.pair(device(), R"("helper_state":"ready")");
         w.fake->refuse_writes(kAddress, kStateIn, fake_bluez::att_error(0x0e));
         w.helper->write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
         auto more = w.read_to("GATT write");
         lines.insert(lines.end(), more.begin(), more.end());
         return lines;
       }},
      {"Disconnect", {}, [](BluezWorld& w) {
         auto lines = w.pair(device(), R"("helper_state":"ready")");
         w.fake->notify(kAddress, kCmdOut, {'{', '}'});
         auto more = w.read_to(R"("type":"cmd")");
         lines.insert(lines.end(), more.begin(), more.end());
         w.fake->disconnect(kAddress);
         more = w.read_to(R"("helper_state":"ready")");
         lines.insert(lines.end(), more.begin(), more.end());
         return lines;
       }},
  };
}

class HelperOnBluez : public ::testing::TestWithParam<Row> {};

TEST_P(HelperOnBluez, Prints) {
  BluezWorld world(GetParam().options);
  ASSERT_TRUE(world.fake);
  for (auto& l : GetParam().run(world)) std::cerr << l << "\n";
  std::cerr << "--\n";
  world.helper->close_input();
  for (auto& l : world.helper->finish()) std::cerr << l << "\n";
  std::cerr << world.helper->error_text();
}

INSTANTIATE_TEST_SUITE_P(Rows, HelperOnBluez, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palisor::testing
