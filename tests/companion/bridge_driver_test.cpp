// The helper supervisor with real children: stand-in helper scripts that end before ready, never
// get ready, write bad output or crash after ready, flood their output or never read their
// input, and a recorder that shows what reaches the helper's input. Timers run on a ManualClock;
// the tests wait for the children's effects.
#include "companion/bridge_driver.hpp"

#include "capture_sink.hpp"
#include "companion/ble_bridge_state.hpp"
#include "core/child_log_rate.hpp"
#include "core/log_file.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "fake_shell.hpp"
#include "pipe_threads.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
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
    settings.load_pairing_record = [answers = keyring_answers](Runtime&, DriverSettings::RecordLoaded done) {
      // A credential store that never answers (its daemon waits on an unlock prompt) drops the call.
      if (answers) done(std::optional<PairingRecord>());
    };
    start_driver_supervisor(*app, settings);
    ASSERT_TRUE(send_driver_message(*bridge, driver::Start{}).has_value());
  }

  void TearDown() override { stop(); }

  void stop() {
    // A helper that outlives the end of its input is killed once the stop's grace has passed on
    // the clock: time moves until the supervisor has ended.
    if (app && send_driver_message(*bridge, driver::Shutdown{})) {
      (void)eventually([&] {
        clock.advance(100ms);
        std::lock_guard lock(bridge->driver_mutex);
        return !bridge->driver.has_value();
      });
    }
    // The helper's link threads outlive the supervisor: a killed helper's stdout reader still
    // handles what its pipe held (a flood's last 64 KiB of lines), on this world's clock and
    // state. They end before the world does, as the program waits for them before its end.
    testing::expect_pipe_threads_ended();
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

  bool keyring_answers = true;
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

// The resident memory of this process now.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

constexpr std::size_t kRssAllowance = 64u * 1024 * 1024;

// A helper floods chunk events (about 160 MB of lines) while the bundle handler takes its time
// with each: the reader stops at the bundle channel's bound, so the program's memory stays flat
// and every chunk arrives, in order.
TEST_F(BridgeDriverTest, AFloodingHelperWaitsForASlowBridgeAndLosesNothing) {
  constexpr std::uint64_t kChunks = 40000;
  struct Seen {
    std::mutex mutex;
    std::vector<std::uint64_t> offsets;
    std::atomic<std::uint64_t> count{0};
  };
  auto seen = std::make_shared<Seen>();
  bridge->bundle_channel.handler = [seen](TransferMessage message) {
    const auto* chunk = std::get_if<transfer::Chunk>(&message);
    if (chunk == nullptr) return;
    std::this_thread::sleep_for(100us);
    {
      std::lock_guard lock(seen->mutex);
      if (chunk->data.size() == 3072) seen->offsets.push_back(chunk->offset);
    }
    ++seen->count;
  };
  ::setenv("PALISOR_STAND_IN_CHUNKS", std::to_string(kChunks).c_str(), 1);
  ::malloc_trim(0);
  const std::size_t start_rss = resident_bytes();
  std::size_t highest = start_rss;
  start("flood_chunks.sh");
  for (int i = 0; i < 60000 && seen->count.load() < kChunks; ++i) {
    highest = std::max(highest, resident_bytes());
    std::this_thread::sleep_for(5ms);
  }
  ::unsetenv("PALISOR_STAND_IN_CHUNKS");
  ::testing::Test::RecordProperty("flood_rss_growth", std::to_string(highest - start_rss));
  EXPECT_LT(highest - start_rss, kRssAllowance) << (highest - start_rss) << " bytes more resident";
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->offsets.size(), kChunks);
  for (std::uint64_t i = 0; i < kChunks; ++i) ASSERT_EQ(seen->offsets[i], i) << "in order";
}

// The text of the file `path` (empty when there is none).
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A helper that reads nothing while it writes candidate events: each is answered with a
// cancel_pairing line, the helper's input fills to its bound, and the supervisor ends the helper
// as hung once its pipe has taken nothing for five seconds of the clock. A forget sent to it
// meanwhile never left its pipe: it goes to the next helper, after set_pin. The bridge backs off,
// starts the next helper and works with it; memory stays flat throughout.
TEST_F(BridgeDriverTest, AHelperThatNeverReadsItsInputIsEndedAsHungAndTheNextOneGetsItsForget) {
  ScopedCapture capture;
  testing::TempDir dir;
  const auto log = dir / "lines";
  ::setenv("PALISOR_STAND_IN_LOG", log.c_str(), 1);
  ::malloc_trim(0);
  const std::size_t start_rss = resident_bytes();
  std::size_t highest = start_rss;
  start("candidates_no_stdin.sh");
  ASSERT_TRUE(has_status(R"({"phase":"running"})"));
  const std::string forget = R"({"device_id":"AA:BB","type":"forget"})";
  ASSERT_TRUE(send_driver_message(*bridge, driver::Line{.text = forget, .forget_device = "AA:BB"}).has_value());
  const auto hung = [&] {
    highest = std::max(highest, resident_bytes());
    for (const auto& warning : capture.sink().messages(logging::Level::Warn, kBridgeTarget)) {
      if (warning == "helper reads no input (256 lines or 1024 KiB wait for it, none taken for 5 s); killing it as hung") {
        return true;
      }
    }
    // The verdict needs the pipe to take nothing for the bound of the clock's time.
    clock.advance(100ms);
    return false;
  };
  ASSERT_TRUE(eventually(hung));
  ASSERT_TRUE(has_status(R"({"phase":"backing_off","attempt":1,"wait_ms":1000})"));
  EXPECT_LT(highest - start_rss, kRssAllowance) << (highest - start_rss) << " bytes more resident";
  // The line that found the input full is on record with what became of it.
  const auto errors = capture.sink().messages(logging::Level::Error, kBridgeTarget);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& error) {
    return error == "helper send failed: BLE helper input full (256 lines or 1024 KiB waiting); the line "
                    "type=Some(\"cancel_pairing\") bytes=25 is dropped";
  }));
  const std::uint64_t generation = [&] {
    std::lock_guard lock(bridge->link_mutex);
    return bridge->link.helper_generation;
  }();
  ASSERT_TRUE(eventually([&] {
    clock.advance(50ms);
    std::lock_guard lock(bridge->link_mutex);
    return bridge->link.helper_generation == generation + 1;
  }));
  ASSERT_TRUE(eventually([&] { return statuses().back() == R"({"phase":"running"})"; }));
  ASSERT_TRUE(send_driver_message(*bridge, driver::Line{R"({"type":"after"})"}).has_value());
  EXPECT_TRUE(eventually([&] { return file_text(log).find(R"({"type":"after"})") != std::string::npos; }));
  EXPECT_EQ(file_text(log), std::string(kUnpinnedSetPin) + "\n" + forget + "\n" + R"({"type":"after"})" + "\n");
  // Whether the forget was in the hung helper's pipe or found its input full, the log names it.
  const auto warnings = capture.sink().messages(logging::Level::Warn, kBridgeTarget);
  const auto errors_after = capture.sink().messages(logging::Level::Error, kBridgeTarget);
  const std::string named = R"(forget of "AA:BB")";
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.find(named) != std::string::npos; }) ||
              std::any_of(errors_after.begin(), errors_after.end(), [&](const std::string& e) { return e.find(named) != std::string::npos; }));
  ::unsetenv("PALISOR_STAND_IN_LOG");
}

// The bytes of the log files in `folder`, and whether one of their lines holds `text`.
std::uintmax_t log_folder_bytes(const std::filesystem::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

bool log_folder_has(const std::filesystem::path& folder, std::string_view text) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// The bytes written so far by each running child of this process whose command line holds
// `script`, by process id.
std::map<pid_t, std::uint64_t> bytes_written_by_children(const std::string& script) {
  std::map<pid_t, std::uint64_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream after(text.substr(text.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    after >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (words.find(script) == std::string::npos) continue;
    std::ifstream io(entry.path() / "io");
    for (std::string line; std::getline(io, line);) {
      if (line.starts_with("wchar: ")) out[static_cast<pid_t>(std::stol(name))] = std::stoull(line.substr(7));
    }
  }
  return out;
}

// A helper floods candidate events for a minute of the clock and reads nothing, while the
// credential store never answers the pairing record's load: each candidate is answered with a
// cancel_pairing line, which waits behind set_pin in pending_outbound and pushes the oldest out;
// once set_pin goes out unpinned at the ready bound, the lines find the helper's input full. The
// log (five files of 1 MiB here) grows by no more than the helper's rate lets through in that
// minute, and the program's start-up record stays in it.
TEST_F(BridgeDriverTest, AMinuteOfCandidatesWithAKeyringThatNeverAnswersGrowsTheLogByTheRateAtMost) {
  testing::TempDir dir;
  const auto folder = dir / "logs";
  auto sink = logging::LogFile::open(fs::real_fs(), clock,
                                     logging::LogFileOptions{.folder = folder, .product_name = "Palisor",
                                                             .max_bytes = 1024 * 1024, .keep_rotated = 4});
  ASSERT_TRUE(sink.has_value());
  logging::install(*sink, logging::program_filter(), &clock);
  logging::info("palisor_lib::app", "[app] Palisor starting with the flooding helper");
  const std::uintmax_t before = log_folder_bytes(folder);
  keyring_answers = false;
  start("candidate_flood.sh");
  ASSERT_TRUE(has_status(R"({"phase":"running"})"));
  // Each step of the clock waits for the flood to go on: a helper running then has written more
  // (its pipe full, only what the program read), or none runs (the bridge backs off).
  std::map<pid_t, std::uint64_t> written = bytes_written_by_children("candidate_flood.sh");
  int steps_flooded = 0;
  for (clock::Duration passed{}; passed < 60s; passed += 250ms) {
    clock.advance(250ms);
    const auto flooded = [&] {
      const auto now = bytes_written_by_children("candidate_flood.sh");
      const bool more = now.empty() || std::any_of(now.begin(), now.end(), [&](const auto& helper) {
                          const auto before = written.find(helper.first);
                          return helper.second > (before == written.end() ? 0 : before->second);
                        });
      if (more) {
        if (!now.empty()) ++steps_flooded;
        written = now;
      }
      return more;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!flooded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the flooding helper wrote nothing for 30 s at " << std::chrono::duration_cast<std::chrono::milliseconds>(passed).count()
        << " ms of the clock";
  }
  const std::uintmax_t grown = log_folder_bytes(folder) - before;
  logging::install(nullptr, logging::Filter{});
  // The flood went on through the minute but for the bridge's back-off after the hung helper.
  EXPECT_GE(steps_flooded, 180) << "of 240 steps of the clock";
  // Seven windows of the rate can meet in a minute; each record has a header line of its own
  // beside the message text the rate counts; the starts and ends of the helpers are not rated.
  constexpr std::uintmax_t kHeader = 64;
  constexpr std::uintmax_t kWindow = kChildLogBytes + kChildFailureBytes +
                                     (kChildLogRecords + kChildFailureRecords + 2) * kHeader;
  constexpr std::uintmax_t kUnrated = 16 * 1024;
  ::testing::Test::RecordProperty("candidate_flood_log_bytes", std::to_string(grown));
  EXPECT_LE(grown, 7 * kWindow + kUnrated);
  EXPECT_TRUE(log_folder_has(folder, "[app] Palisor starting with the flooding helper"));
}

// A helper writing "log" events as fast as it can: within one window of the log's rate only
// 100 records are written, and the rest are counted in one record when the window has passed.
// The program's "helper ready", written while the helper's "ready" line is handled, is one of them.
TEST_F(BridgeDriverTest, AHelperFloodingLogEventsIsHeldToTheLogsRate) {
  ScopedCapture capture;
  start("log_flood.sh");
  ASSERT_TRUE(has_status(R"({"phase":"running"})"));
  const auto helper_records = [&] {
    std::vector<std::string> out;
    for (const logging::Record& record : capture.sink().records()) {
      if (record.target == kHelperLogTarget || record.message == "helper ready") out.push_back(record.message);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return helper_records().size() == kChildLogRecords; }));
  // The flood goes on: the program reads four windows' worth of bytes more (past what the pipe
  // holds), and none of them is written.
  const auto written = [] {
    const auto helpers = bytes_written_by_children("flooding the log");  // `yes` in the script's place
    return helpers.empty() ? 0 : helpers.begin()->second;
  };
  const std::uint64_t at_the_budget = written();
  ASSERT_GT(at_the_budget, 0u) << "no flooding helper runs";
  ASSERT_TRUE(eventually([&] { return written() > at_the_budget + 4 * kChildLogBytes + 64 * 1024; }))
      << "the helper's flood stopped";
  EXPECT_EQ(helper_records().size(), kChildLogRecords);
  clock.advance(kChildLogWindow);
  ASSERT_TRUE(eventually([&] { return helper_records().size() > kChildLogRecords; }));
  const std::string report = helper_records()[kChildLogRecords];
  EXPECT_TRUE(report.starts_with("[palisor-ble-helper] ")) << report;
  EXPECT_TRUE(report.ends_with(" lines left out (more than 100 lines or 64 KiB in 10 s)")) << report;
  const std::uint64_t left_out = std::stoull(report.substr(std::string_view("[palisor-ble-helper] ").size()));
  ::testing::Test::RecordProperty("log_flood_left_out", std::to_string(left_out));
  EXPECT_GT(left_out, 0u);
}

// Twice a window's worth of "log" events use up the chatter's budget; the failed pairing and the
// error after them draw on the reserve and reach the log.
TEST_F(BridgeDriverTest, AHelpersFailureReportsAfterAFloodOfChatterReachTheLog) {
  ScopedCapture capture;
  start("failures_after_chatter.sh");
  ASSERT_TRUE(eventually([&] { return capture.sink().messages(logging::Level::Error, kHelperLogTarget).size() == 2; }));
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, kHelperLogTarget),
            (std::vector<std::string>{R"([palisor-ble-helper] "bonding failed: authentication rejected")",
                                      R"([palisor-ble-helper] "adapter reset while pairing")"}));
  // "helper ready" took one of the window's 100 records.
  const auto chatter = capture.sink().messages(logging::Level::Info, kHelperLogTarget);
  ASSERT_EQ(chatter.size(), kChildLogRecords - 1);
  EXPECT_EQ(chatter.back(), R"([palisor-ble-helper] "chatter 98")");
}

// The logger reads past a standard-error line that is not UTF-8 (its bad bytes logged as U+FFFD):
// the long line after it, more than the pipe holds, reaches the logger instead of ending the
// helper on a closed pipe, so the helper is not restarted and its later lines are logged.
TEST_F(BridgeDriverTest, AStandardErrorLineThatIsNotUtf8DoesNotEndTheHelpersLogging) {
  ScopedCapture capture;
  start("non_utf8_stderr.sh");
  ASSERT_TRUE(has_status(R"({"phase":"running"})"));
  const auto stderr_records = [&] { return capture.sink().messages(logging::Level::Info, kHelperLogTarget); };
  ASSERT_TRUE(eventually([&] { return stderr_records().size() == 3; })) << ::testing::PrintToString(stderr_records());
  EXPECT_EQ(stderr_records(),
            (std::vector<std::string>{"[palisor-ble-helper] \"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\"",
                                      "[palisor-ble-helper] \"" + std::string(kLoggedTextBytes, 'a') +
                                          "\" (" + std::to_string(100000 - kLoggedTextBytes) + " bytes left out)",
                                      R"([palisor-ble-helper] "after the bad line")"}));
  {
    std::lock_guard lock(bridge->link_mutex);
    EXPECT_EQ(bridge->link.helper_generation, 1u);
    EXPECT_TRUE(bridge->link.bridge_running);
  }
  EXPECT_EQ(statuses().back(), R"({"phase":"running"})");
}

// never_ready.sh takes no notice of its input's end: it is killed once the grace has passed.
TEST_F(BridgeDriverTest, AHelperThatOutlivesItsInputIsKilledAfterTheGraceAndTheSlotsEmpty) {
  ScopedCapture capture;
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
    clock.advance(100ms);
    std::lock_guard lock(bridge->driver_mutex);
    return !bridge->driver.has_value();
  }));
  // The helper's stdout reader then writes the record of its end.
  const std::vector<std::string> warnings = {"helper did not end within 3s of its input closing; killing it",
                                             "helper ended: signal 9 (SIGKILL)"};
  EXPECT_TRUE(eventually([&] { return capture.sink().messages(logging::Level::Warn, kBridgeTarget) == warnings; }))
      << ::testing::PrintToString(capture.sink().messages(logging::Level::Warn, kBridgeTarget));
  {
    std::lock_guard lock(bridge->helper_input_mutex);
    EXPECT_FALSE(bridge->helper_input.has_value());
  }
  EXPECT_EQ(send_driver_message(*bridge, driver::Start{}).error(), "BLE driver not running");
  std::lock_guard lock(bridge->command_channel_mutex);
  EXPECT_FALSE(bridge->post_shutdown);
}

}  // namespace
}  // namespace palisor::companion
