// The companion bridge through the built program: `palisor --headless` supervises the real helper
// (behind a recorder of its standard input) while the simulated phone pairs and connects. The
// driver's phases, the connected announcement and companion_status as the front end sees them; a
// kill -9 of the helper (phone gone, one second of back-off, a new helper pinned first) and of the
// desktop (its helper goes with it). ctest runs these inside run_with_secret_service.sh.
#include "companion_e2e_world.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class CompanionBridgeE2eTest : public testing::CompanionE2eWorld {
 protected:
  // The driver phases the program announced so far: their payloads as written.
  std::vector<std::string> driver_phases() const {
    constexpr std::string_view prefix = R"({"event":"companion:driver_status","payload":)";
    std::vector<std::string> out;
    for (const std::string& line : palisor->bridge_status_lines()) {
      EXPECT_TRUE(line.starts_with(prefix) && line.ends_with("}")) << line;
      out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
    return out;
  }

  // Waits (bounded) until the recorder has started `count` helpers; answers their pids.
  std::vector<pid_t> wait_for_helpers(std::size_t count) const {
    std::vector<pid_t> pids = helper_pids();
    for (int attempt = 0; attempt < 400 && pids.size() < count; ++attempt) {
      std::this_thread::sleep_for(25ms);
      pids = helper_pids();
    }
    return pids;
  }

  // The program whose image the process runs.
  static stdfs::path program_of(pid_t pid) {
    std::error_code error;
    return stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  }

  static std::string set_pin_line() { return R"({"device_id":"phone-1","name":"Palisor","type":"set_pin"})"; }
};

TEST_F(CompanionBridgeE2eTest, ThePairedPhoneConnectsAndTheStatusShowsTheSession) {
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(connect_session());
  // The helper came up once: spawning, then running.
  EXPECT_EQ(driver_phases(), (std::vector<std::string>{R"({"phase":"spawning"})", R"({"phase":"running"})"}));

  // Pairing moved through scanning, code, waiting, committed and paired; the voice view's revision
  // counts the helper's link changes on the way, which are its own to report.
  const int id = call("companion_status");
  std::vector<std::string> seen;
  ASSERT_TRUE(read_until(reply_to(id), &seen));
  const nlohmann::json reply = nlohmann::json::parse(seen.back());
  const nlohmann::json& ok = reply["ok"];
  EXPECT_EQ(seen.back(),
            R"({"reply":)" + std::to_string(id) +
                R"(,"ok":{"bridge_running":true,"checkout_capable":true,"connected":true,"data_plane":"gatt",)"
                R"("device_id":"phone-1","helper_state":"ready","pairing":{"changed_at_ms":)" +
                ok["pairing"]["changed_at_ms"].dump() +
                R"(,"phase":{"deviceName":"Palisor","phase":"paired"},"revision":5},"phone_capabilities":null,)"
                R"("session_established":true,"sleep_guard":"none","transfer_capable":true,)"
                R"("voice_transport":{"outage_id":0,"retrying":false,"revision":)" +
                ok["voice_transport"]["revision"].dump() + R"(,"state":"disconnected"}}})");
}

TEST_F(CompanionBridgeE2eTest, AKilledHelperIsReapedAndReplacedAfterASecondWithThePinFirst) {
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(connect_session());
  const std::vector<pid_t> first = helper_pids();
  ASSERT_EQ(first.size(), 1u);
  // The recorder's pid is the helper itself, the desktop's child.
  ASSERT_EQ(program_of(first[0]).filename().string(), "palisor-ble-helper");

  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(read_until(event_is("companion:connected", R"({"connected":false})"))) << palisor->error_text();

  const std::vector<pid_t> pids = wait_for_helpers(2);
  ASSERT_EQ(pids.size(), 2u) << "no new helper";
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at).count(),
            1000);
  EXPECT_NE(pids[1], first[0]);
  // The new helper waits only ten seconds for the radio's first lines before it gives up on them.
  ASSERT_TRUE(phone.accept()) << palisor->error_text();
  // The killed helper was reaped before its successor started.
  errno = 0;
  EXPECT_EQ(::kill(first[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The new helper's first input line pins the paired phone.
  const auto inputs = wait_for_helper_inputs([](const auto& now) { return now.size() == 2 && !now[1].empty(); });
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_FALSE(inputs[1].empty());
  EXPECT_EQ(inputs[1].front(), set_pin_line());

  // The phone links again and a new handshake connects it.
  ASSERT_NO_FATAL_FAILURE(connect_session());
  const std::vector<std::string> phases = driver_phases();
  const std::vector<std::string> restart{R"({"phase":"backing_off","attempt":1,"wait_ms":1000})",
                                         R"({"phase":"spawning"})", R"({"phase":"running"})"};
  ASSERT_GE(phases.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 2),
            (std::vector<std::string>{R"({"phase":"spawning"})", R"({"phase":"running"})"}));
  EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()), restart);
}

TEST_F(CompanionBridgeE2eTest, KillingTheDesktopTakesItsHelperWithIt) {
  EXPECT_EQ(call_and_wait("companion_ensure_bridge"), R"({"reply":1,"ok":null})");
  ASSERT_TRUE(phone.accept()) << palisor->error_text();
  const std::vector<pid_t> pids = wait_for_helpers(1);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_FALSE(testing::process_ended(pids[0]));

  ASSERT_EQ(::kill(palisor->pid(), SIGKILL), 0);
  palisor->finish();
  EXPECT_EQ(palisor->exit_code(), 128 + SIGKILL);
  EXPECT_TRUE(testing::wait_until_ended(pids[0], 10s)) << "helper " << pids[0] << " outlived its desktop";
}

}  // namespace
}  // namespace palisor
