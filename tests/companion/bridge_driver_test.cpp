// The helper supervisor with real children: stand-in helper scripts that end before ready, never
// get ready, write bad output or crash after ready, and a recorder that shows what reaches the
// helper's input. Timers run on a ManualClock; the tests wait for the children's effects.
#include "companion/bridge_driver.hpp"

#include "capture_sink.hpp"
#include "companion/ble_bridge_state.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace palisor::companion {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;
using testing::ScopedCapture;

class BridgeDriverTest : public ::testing::Test {
 protected:
  void start(const std::string& script) {
    registry->manage(bridge);
    app.emplace(registry, shell, runtime, std::make_shared<const config::AppContext>());
    DriverSettings settings;
    settings.helper_program = testing::test_file_path("fixtures/stand_in_ble_helper") / script;
    settings.load_pairing_record = [](Runtime&, DriverSettings::RecordLoaded done) {
      done(std::optional<PairingRecord>());
    };
    start_driver_supervisor(*app, settings);
    ASSERT_TRUE(send_driver_message(*bridge, driver::Start{}).has_value());
  }

  void TearDown() override { stop(); }

  void stop() {
    if (app) (void)send_driver_message(*bridge, driver::Shutdown{});
    runtime->shutdown();
  }

  void fresh_world() {
    stop();
    runtime = std::make_shared<Runtime>(clock);
    shell = std::make_shared<FakeShell>();
    registry = std::make_shared<StateRegistry>();
    bridge = std::make_shared<BleBridgeState>();
    app.reset();
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : shell->events()) {
      if (event.name == "companion:driver_status") out.push_back(event.payload.dump());
    }
    return out;
  }

  // Waits (real time, generously) until `done` holds; false if it never does.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  bool has_status(const std::string& payload) {
    return eventually([&] {
      for (const auto& status : statuses()) {
        if (status == payload) return true;
      }
      return false;
    });
  }

  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<BleBridgeState> bridge = std::make_shared<BleBridgeState>();
  std::optional<AppHandle> app;
};

// Each stand-in ends its link its own way; every one leads to backing_off with attempt 1 and a
// respawn once the second has passed.
TEST_F(BridgeDriverTest, EveryWayAHelperFailsBacksOffAndRespawns) {
  struct Case {
    std::string script;
    clock::Duration advance_first;  // time to pass before the helper's failure shows
  };
  const Case cases[] = {
      {"exits_before_ready.sh", 0s}, {"never_ready.sh", kReadyBound}, {"non_utf8.sh", 0s}, {"crash_after_ready.sh", 0s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fresh_world();
    start(c.script);
    ASSERT_TRUE(has_status(R"({"phase":"spawning"})"));
    if (c.advance_first > 0s) {
      clock.wait_for_timers(1);
      clock.advance(c.advance_first);
    }
    ASSERT_TRUE(has_status(R"({"phase":"backing_off","attempt":1,"wait_ms":1000})"));
    const std::uint64_t generation = [&] {
      std::lock_guard lock(bridge->link_mutex);
      return bridge->link.helper_generation;
    }();
    // The back-off timer is started just after the status is emitted: time moves in small steps
    // until the respawn shows.
    EXPECT_TRUE(eventually([&] {
      clock.advance(50ms);
      std::lock_guard lock(bridge->link_mutex);
      return bridge->link.helper_generation == generation + 1;
    }));
  }
}

TEST_F(BridgeDriverTest, SetPinIsTheFirstLineAndQueuedLinesFollow) {
  testing::TempDir dir;
  const auto log = dir / "lines";
  ::setenv("PALISOR_STAND_IN_LOG", log.c_str(), 1);
  start("ready_recorder.sh");
  ASSERT_TRUE(send_driver_message(*bridge, driver::Line{R"({"type":"queued"})"}).has_value());
  ASSERT_TRUE(has_status(R"({"phase":"running"})"));
  ASSERT_TRUE(send_driver_message(*bridge, driver::Line{R"({"type":"direct"})"}).has_value());
  auto text = [&] {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  EXPECT_TRUE(eventually([&] { return text().find("direct") != std::string::npos; }));
  EXPECT_EQ(text(), std::string(kUnpinnedSetPin) + "\n" + R"({"type":"queued"})" "\n" + R"({"type":"direct"})" "\n");
  ::unsetenv("PALISOR_STAND_IN_LOG");
}

TEST_F(BridgeDriverTest, RefusedLinesAreLoggedWithTheirTexts) {
  ScopedCapture capture;
  start("bad_lines.sh");
  ASSERT_TRUE(has_status(R"({"phase":"running"})"));
  auto warnings = capture.sink().messages(logging::Level::Warn, kBridgeTarget);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "unknown helper message type: None (11 bytes)");
  EXPECT_EQ(warnings[1], "unknown helper message type: None (5 bytes)");
  EXPECT_EQ(warnings[2], R"(unknown helper message type: Some("voice\u001b[31m") (26 bytes))");
  EXPECT_TRUE(warnings[3].starts_with("stdout parse error: ")) << warnings[3];
  EXPECT_TRUE(warnings[3].ends_with(" (8 bytes)")) << warnings[3];
  EXPECT_EQ(warnings[4], R"(candidate event missing device_id/name: "{\"type\":\"candidate\",\"device_id\":\"A\"}")");
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kHelperLogTarget),
            (std::vector<std::string>{"[palisor-ble-helper] (no message)"}));
  // The stderr logger runs beside the reader: its line may come before or after the log event.
  EXPECT_TRUE(eventually([&] { return capture.sink().messages(logging::Level::Info, kHelperLogTarget).size() == 2; }));
  auto infos = capture.sink().messages(logging::Level::Info, kHelperLogTarget);
  std::sort(infos.begin(), infos.end());
  EXPECT_EQ(infos, (std::vector<std::string>{R"([palisor-ble-helper] "stderr line")", R"([palisor-ble-helper] "x")"}));
}

TEST_F(BridgeDriverTest, ShutdownKillsAndReapsTheHelperAndEmptiesTheSlots) {
  start("never_ready.sh");
  ASSERT_TRUE(has_status(R"({"phase":"spawning"})"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bridge->link_mutex);
    return bridge->link.bridge_running;
  }));
  {
    std::lock_guard lock(bridge->command_channel_mutex);
    ASSERT_TRUE(bridge->post_shutdown);
    EXPECT_TRUE(bridge->post_shutdown());
  }
  EXPECT_TRUE(has_status(R"({"phase":"shutting_down"})"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(bridge->driver_mutex);
    return !bridge->driver.has_value();
  }));
  EXPECT_EQ(send_driver_message(*bridge, driver::Start{}).error(), "BLE driver not running");
  std::lock_guard lock(bridge->command_channel_mutex);
  EXPECT_FALSE(bridge->post_shutdown);
}

}  // namespace
}  // namespace palisor::companion
