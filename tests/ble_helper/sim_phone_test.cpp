// The built helper against the simulated phone on its radio socket: a candidate paired and
// ready with the phone's capabilities, a dropped link reconnected after the first back-off, a
// refused bond, and the phone's writes and commands on the way.
#include "helper_child.hpp"
#include "sim_phone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace palisor::testing {
namespace {

// Reads the helper's events until one contains `marker`; answers the lines read, that one last.
std::vector<std::string> read_until(HelperChild& helper, const std::string& marker) {
  std::vector<std::string> lines;
  for (std::optional<std::string> line = helper.next_line(); line; line = helper.next_line()) {
    lines.push_back(*line);
    if (line->find(marker) != std::string::npos) return lines;
  }
  ADD_FAILURE() << "the helper ended before " << marker;
  return lines;
}

const std::string kReadyWithCapabilities =
    R"({"type":"status","connected":true,"device_id":"phone-1","helper_state":"ready","checkout_capable":true,)"
    R"("transfer_capable":true,"data_plane":"gatt"})";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Starts pairing and lets the phone advertise; answers the helper's lines up to `marker`.
std::vector<std::string> pair_with(SimPhone& phone, HelperChild& helper, const std::string& marker) {
  EXPECT_TRUE(phone.accept());
  helper.write_line(R"({"type":"start_pairing"})");
  EXPECT_EQ(phone.next_event(), "scan on");
  phone.advertise();
  return read_until(helper, marker);
}

TEST(HelperWithSimPhone, PairsIsReadyAndReconnectsAfterADrop) {
  SimPhone phone;
  HelperChild helper({phone.env()});
  std::vector<std::string> lines = pair_with(phone, helper, R"("helper_state":"ready")");
  EXPECT_TRUE(contains(lines, R"({"type":"candidate","device_id":"phone-1","name":"Palisor"})"));
  EXPECT_EQ(lines.back(), kReadyWithCapabilities);

  // A state update reaches state_in raw; a phone command comes back as "cmd".
  helper.write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  EXPECT_EQ(phone.next_write("state_in"), (std::vector<std::uint8_t>{'{', '}'}));
  phone.notify("cmd_out", {'{', '}'});
  EXPECT_EQ(read_until(helper, R"("type":"cmd")").back(), R"({"type":"cmd","payload_b64":"e30="})");

  phone.disconnect();
  lines = read_until(helper, R"("helper_state":"reconnecting")");
  EXPECT_TRUE(contains(lines, R"({"type":"log","level":"warn","msg":"Bluetooth device disconnected"})"));
  phone.reconnect();
  lines = read_until(helper, R"("helper_state":"ready")");
  EXPECT_TRUE(contains(lines, R"({"type":"status","connected":false,"device_id":"phone-1","helper_state":"connecting","checkout_capable":false,"transfer_capable":false,"data_plane":"pending"})"))
      << lines.front();
  EXPECT_EQ(lines.back(), kReadyWithCapabilities);
  EXPECT_FALSE(contains(lines, R"({"type":"candidate","device_id":"phone-1","name":"Palisor"})"));

  // Garbage on data_out is reported; the link stays up and takes the next write.
  phone.send_garbage_frame();
  EXPECT_NE(read_until(helper, R"("type":"error")").back().find("invalid PLDP frame"), std::string::npos);
  helper.write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  EXPECT_EQ(phone.next_write("state_in"), (std::vector<std::uint8_t>{'{', '}'}));
  helper.close_input();
  helper.finish();
  EXPECT_EQ(helper.exit_code(), 0);
}

TEST(HelperWithSimPhone, ARefusedBondEndsThePairing) {
  SimPhoneScript script;
  script.pairing_status = 19;
  SimPhone phone(script);
  HelperChild helper({phone.env()});
  const std::vector<std::string> lines = pair_with(phone, helper, "DevicePairingResultStatus(19)");
  EXPECT_NE(lines.back().find("pairing failed: pairing ceremony failed: DevicePairingResultStatus(19)"), std::string::npos)
      << lines.back();
  EXPECT_FALSE(contains(lines, kReadyWithCapabilities));
  helper.close_input();
  helper.finish();
  EXPECT_EQ(helper.exit_code(), 0);
}

// The helper's own clock: the ceremony is given up after its 60 seconds.
TEST(HelperWithSimPhone, ACeremonyThatNeverEndsIsGivenUpAfterItsBound) {
  SimPhoneScript script;
  script.pairing_kind = 4;  // ProvidePin, which the helper does not answer
  SimPhone phone(script);
  HelperChild helper({phone.env()});
  const std::vector<std::string> lines = pair_with(phone, helper, "pairing ceremony timed out after 60s");
  EXPECT_NE(lines.back().find("pairing failed: pairing ceremony timed out after 60s"), std::string::npos) << lines.back();
  helper.close_input();
  helper.finish();
  EXPECT_NE(helper.error_text().find("PairingRequested fired with kind DevicePairingKinds(4)"), std::string::npos);
}

}  // namespace
}  // namespace palisor::testing
