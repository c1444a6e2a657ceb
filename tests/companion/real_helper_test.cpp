// The bridge with the built helper program on the simulated phone's radio: the supervisor reaches
// running, the phone links and companion_status shows it; a kill -9 of the helper reports the
// phone gone, backs off one second and starts a new helper whose first input line is set_pin, and
// the old helper is reaped. Timers run on a ManualClock; the tests wait for the children's effects.
#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion/pairing/pairing_commands.hpp"
#include "companion/status_command.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "ended_process.hpp"
#include "fake_shell.hpp"
#include "pipe_threads.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/process/long_lived_child.hpp"
#include "sim_phone.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace palisor::companion {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string file_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Child processes of `parent` whose program is `program`.
std::vector<pid_t> children_running(const stdfs::path& program, pid_t parent = ::getpid()) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::error_code link_error;
    if (stdfs::read_symlink(entry.path() / "exe", link_error) == program) out.push_back(std::stoi(name));
  }
  return out;
}

class RealHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PALISOR_BLE_SIM", phone.env().substr(phone.env().find('=') + 1).c_str(), 1);
    ::setenv("PALISOR_REAL_HELPER", helper.c_str(), 1);
    ::setenv("PALISOR_STAND_IN_LOG", (dir / "stdin").c_str(), 1);
    registry->manage(bridge);
    app.emplace(registry, shell, runtime, std::make_shared<const config::AppContext>());
    DriverSettings settings;
    settings.helper_program = testing::test_file_path("fixtures/stand_in_ble_helper") / "recording_real_helper.sh";
    settings.load_pairing_record = [](Runtime&, DriverSettings::RecordLoaded done) {
      done(std::optional<PairingRecord>());
    };
    start_driver_supervisor(*app, settings);
  }

  void TearDown() override {
    (void)send_driver_message(*bridge, driver::Shutdown{});
    runtime->shutdown();
    // The helper's link threads use this world's clock: they end before it goes.
    testing::expect_pipe_threads_ended();
    for (const char* name : {"PALISOR_BLE_SIM", "PALISOR_REAL_HELPER", "PALISOR_STAND_IN_LOG"}) ::unsetenv(name);
  }

  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& event : shell->events()) {
      if (event.name == name) out.push_back(event.payload.dump());
    }
    return out;
  }
  bool has_event(const std::string& name, const std::string& payload) {
    return eventually([&] {
      const auto seen = events(name);
      return std::find(seen.begin(), seen.end(), payload) != seen.end();
    });
  }
  std::uint64_t generation() {
    std::lock_guard lock(bridge->link_mutex);
    return bridge->link.helper_generation;
  }
  bool phone_linked() {
    return eventually([&] {
      std::lock_guard lock(bridge->link_mutex);
      return bridge->link.connected && bridge->link.helper_state == "ready";
    });
  }

  const stdfs::path helper = stdfs::canonical(PALISOR_BLE_HELPER_PATH);
  testing::TempDir dir;
  testing::SimPhone phone;
  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<BleBridgeState> bridge = std::make_shared<BleBridgeState>();
  std::optional<AppHandle> app;
};

TEST_F(RealHelperTest, LinksThePhoneAndRespawnsAfterAKill) {
  ASSERT_TRUE(send_driver_message(*bridge, driver::Start{}).has_value());
  ASSERT_TRUE(phone.accept());
  ASSERT_TRUE(has_event("companion:driver_status", R"({"phase":"running"})"));
  EXPECT_EQ(events("companion:driver_status").front(), R"({"phase":"spawning"})");

  // The pairing window sets the helper scanning; the phone it finds is only a candidate.
  ASSERT_TRUE(companion::start_pairing(*app, *bridge).has_value());
  ASSERT_EQ(phone.next_event(), "scan on");
  phone.advertise();
  ASSERT_TRUE(phone_linked());
  const std::uint64_t revision = [&] {
    std::lock_guard lock(bridge->link_mutex);
    return bridge->link.revision;
  }();
  EXPECT_EQ(companion_status_json(*bridge).dump(),
            R"({"bridge_running":true,"checkout_capable":true,"connected":true,"data_plane":"gatt",)"
            R"("device_id":"phone-1","helper_state":"ready",)"
            R"("pairing":{"changed_at_ms":)" + std::to_string(snapshot_pairing_status(*bridge).changed_at_ms) +
                R"(,"phase":{"phase":"scanning"},"revision":1},"phone_capabilities":null,)"
            R"("session_established":false,"sleep_guard":"none","transfer_capable":true,)"
            R"("voice_transport":{"outage_id":0,"retrying":false,"revision":)" +
                std::to_string(revision) + R"(,"state":"disconnected"}})");

  // The ceremony offers its key to the candidate once the link is up: the kill waits for the
  // offer to reach the first helper, so its input below is the whole of what it was sent.
  ASSERT_TRUE(eventually([&] {
    return file_text(dir / "stdin").find(R"({"type":"pair_msg","payload":{"v":2,"kind":"pair_init",)") !=
           std::string::npos;
  })) << file_text(dir / "stdin");

  const std::vector<pid_t> first = children_running(helper);
  ASSERT_EQ(first.size(), 1u);
  const std::uint64_t killed_generation = generation();
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  EXPECT_TRUE(has_event("companion:connected", R"({"connected":false})"));
  ASSERT_TRUE(has_event("companion:driver_status", R"({"phase":"backing_off","attempt":1,"wait_ms":1000})"));
  EXPECT_EQ(generation(), killed_generation);
  {
    std::lock_guard lock(bridge->link_mutex);
    EXPECT_FALSE(bridge->link.connected);
    EXPECT_FALSE(bridge->link.bridge_running);
  }

  // Nothing respawns before the second has passed; then a new helper starts and gets set_pin first.
  clock.advance(999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(generation(), killed_generation);
  EXPECT_TRUE(eventually([&] {
    clock.advance(1ms);
    return generation() == killed_generation + 1;
  }));
  ASSERT_TRUE(phone.accept());
  EXPECT_TRUE(eventually([&] { return events("companion:driver_status").back() == R"({"phase":"running"})"; }));
  EXPECT_TRUE(eventually([&] { return file_text(dir / "stdin").find("start\n", 6) != std::string::npos; }));
  EXPECT_TRUE(eventually([&] {
    const std::string text = file_text(dir / "stdin");
    return text.size() > text.rfind("start\n") + 6;
  }));
  const std::string text = file_text(dir / "stdin");
  EXPECT_EQ(text.substr(text.rfind("start\n") + 6), std::string(kUnpinnedSetPin) + "\n") << text;
  // The first helper got set_pin, the scan, then the ceremony's key offer to the candidate.
  const std::string first_lines = text.substr(0, text.find("start\n", 6));
  const std::string scanning = "start\n" + std::string(kUnpinnedSetPin) + "\n" + R"({"type":"start_pairing"})" + "\n";
  EXPECT_EQ(first_lines.substr(0, scanning.size()), scanning);
  EXPECT_EQ(first_lines.substr(scanning.size()).rfind(R"({"type":"pair_msg","payload":{"v":2,"kind":"pair_init",)", 0), 0u)
      << first_lines;

  // The killed helper was reaped before the new one started.
  errno = 0;
  EXPECT_EQ(::kill(first[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  const std::vector<pid_t> second = children_running(helper);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
}

// A kill -9 of the program that runs the bridge takes its helper with it.
TEST(BridgeHostTest, KillingTheDesktopLeavesNoHelper) {
  const stdfs::path helper = stdfs::canonical(PALISOR_BLE_HELPER_PATH);
  process::LongLivedRequest request;
  request.program = PALISOR_BRIDGE_HOST_PATH;
  request.env = std::pair<std::string, std::string>("PALISOR_REAL_HELPER", helper.string());
  request.pipe_stderr = false;
  request.kill_on_drop = true;
  auto host = process::spawn_long_lived(request);
  ASSERT_TRUE(host.has_value()) << host.error().message;
  const int out = (*host)->take_stdout();
  std::string seen;
  char byte = 0;
  while (seen.find("running\n") == std::string::npos && ::read(out, &byte, 1) == 1) seen += byte;
  ::close(out);
  ASSERT_EQ(seen, "running\n");
  std::vector<pid_t> helpers;
  for (int i = 0; i < 500 && helpers.empty(); ++i) {
    helpers = children_running(helper, static_cast<pid_t>((*host)->pid()));
    if (helpers.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_FALSE(testing::process_ended(helpers[0]));

  ASSERT_TRUE((*host)->kill());
  (void)(*host)->wait(clock::system_clock(), std::nullopt);
  EXPECT_TRUE(testing::wait_until_ended(helpers[0], 10s)) << "helper " << helpers[0] << " outlived its desktop";
}

}  // namespace
}  // namespace palisor::companion
