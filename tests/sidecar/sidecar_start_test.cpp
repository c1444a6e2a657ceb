// The start of the inference program against the stand-in: handshake outcomes, the ping, the
// state changes and events, the pid file and the child's environment.
#include "sidecar_world.hpp"

#include "capture_sink.hpp"
#include "db/state.hpp"
#include "sidecar/cpu_floor.hpp"
#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "temp_dir.hpp"

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::SidecarWorld;
using models::SidecarRuntime;

const std::string kBinaryHint = " — binary may be outdated. Reinstall required.";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SidecarStartTest, AGoodHelloAndPongInstallTheChild) {
  SidecarWorld world;
  SidecarWorld::script(
      "out {\"type\":\"hello\",\"protocol_version\":1,\"selected_backend\":\"Vulkan\",\"gpu\":true,\"device\":7}\n"
      "err_env PALISOR_INFER_SESSION_CPU\nserve");
  ASSERT_TRUE(world.start());
  SidecarProcessState& state = world.state();
  EXPECT_EQ(world.run_state(), SidecarRunState::Running);
  EXPECT_NE(state.pid.load(), 0u);
  EXPECT_EQ(state.selected_backend, "Vulkan");
  EXPECT_EQ(state.gpu, true);
  EXPECT_EQ(state.device, std::nullopt) << "a device that is no string is none";
  {
    std::lock_guard lock(state.process_mutex);
    EXPECT_EQ(state.process.generation, 1u);
    EXPECT_EQ(state.process.runtime, SidecarRuntime::LlamaCpp);
  }
  EXPECT_EQ(read_text(*sidecar_pid_path(state)), std::to_string(state.pid.load()));
  const auto changes = world.events("sidecar-state-change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].dump(),
            R"({"state":"starting","previous_state":"stopped","message":"Starting sidecar","can_restart":false,"tokens_per_sec":null})");
  EXPECT_EQ(changes[1].dump(),
            R"({"state":"running","previous_state":"starting","message":"Ready","can_restart":true,"tokens_per_sec":null})");
  EXPECT_TRUE(world.wait_for_diagnostic("[palisor-infer] PALISOR_INFER_SESSION_CPU=0"));
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar:palisor-infer] protocol v1 ok"));
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] ping/pong handshake succeeded"));

  // The same runtime again: nothing changes, no event.
  ASSERT_TRUE(world.start());
  EXPECT_EQ(world.events("sidecar-state-change").size(), 2u);
  EXPECT_EQ(state.process.generation, 1u);

  // Clearing ends the child and removes the pid file; the run state stays.
  const pid_t pid = static_cast<pid_t>(state.pid.load());
  set_sidecar_state(state, world.app(), SidecarRunState::Stopped, "Stopped", true);
  clear_sidecar_process(state, nullptr);
  EXPECT_EQ(state.pid.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(*sidecar_pid_path(state)));
  EXPECT_NE(::kill(pid, 0), 0) << "the child has ended and been reaped";
  EXPECT_EQ(serialize_sidecar_request(state, PingRequest{}).error(), "Sidecar not running");
  EXPECT_EQ(take_reply_receiver(state).error(), "Sidecar not running");
}

// What an abruptly ended run left in the adapter work folder is cleared by a start of the program
// whose database holds the instance lock, and by no other: a copy without the lock may be beside
// one whose generation uses an unpacked adapter there.
TEST(SidecarStartTest, OnlyTheInstanceLockHoldersStartClearsTheAdapterWorkFolder) {
  enum class Database { NotOpen, OpenWithoutTheLock, OpenWithTheLock };
  for (const Database database : {Database::NotOpen, Database::OpenWithoutTheLock, Database::OpenWithTheLock}) {
    SCOPED_TRACE(static_cast<int>(database));
    SidecarWorld world;
    testing::TempDir data;
    world.state().settings.data_env = [base = data.path().string()](std::string_view name) {
      return name == "XDG_DATA_HOME" ? std::optional<std::string>(base) : std::nullopt;
    };
    const auto leftover = data / "com.palisor.app" / "adapter-work" / "x.tar-4294967298";
    std::filesystem::create_directories(leftover);
    std::ofstream(leftover / "adapters.safetensors") << "weights";
    if (database != Database::NotOpen) {
      db::InstanceLockHandle lock;
      if (database == Database::OpenWithTheLock) lock = std::make_shared<int>(0);
      world.app().state().manage(
          std::make_shared<db::DbState>(data / "palisor.db", db::Connection(), db::Connection(), std::move(lock)));
    }
    SidecarWorld::script("hello\nserve");
    ASSERT_TRUE(world.start());
    EXPECT_EQ(std::filesystem::exists(leftover), database != Database::OpenWithTheLock);
  }
}

TEST(SidecarStartTest, HandshakeFailuresAnswerTheirTexts) {
  const std::string floor(kFloorText);
  const std::string generic(kGenericStartFailure);
  struct Case {
    std::string script;
    std::string user_text;
  };
  const Case cases[] = {
      {"exit 0", "[sidecar:palisor-infer] no handshake received" + kBinaryHint},
      {"close_stdout\nsleep 60000", "[sidecar:palisor-infer] no handshake received" + kBinaryHint},
      {"close_stdout\nsignal ILL", floor},
      {"close_stdout\nexit 3", "The AI engine couldn't start: exited during startup (exit status 0x00000003)."},
      {"signal SEGV", "The AI engine couldn't start: the program crashed (access violation) (0xC0000005)."},
      {"exit 127", "The AI engine couldn't start: a required system component (DLL) is missing (0xC0000135)."},
      {"out {\"type\":\"hello\",\"protocol_version\":2}",
       "[sidecar:palisor-infer] protocol version mismatch — host expects 1, sidecar reports 2. Reinstall required."},
      {"out {\"type\":\"hello\",\"protocol_version\":\"1\"}",
       "[sidecar:palisor-infer] expected hello, got: {\"type\":\"hello\",\"protocol_version\":\"1\"}" + kBinaryHint},
      {"out {\"type\":\"pong\"}", "[sidecar:palisor-infer] expected hello, got: pong" + kBinaryHint},
      {"out " + std::string(500, 'z'), "[sidecar:palisor-infer] expected hello, got: " + std::string(200, 'z') + kBinaryHint},
      {"out {\"type\":\"error\",\"message\":\"no model\"}", generic},
      // A hello but no pong within the ping's time.
      {"hello", "The AI engine timed out while starting. Try starting it again."},
  };
  for (const Case& c : cases) {
    SidecarWorld world;
    world.state().settings.exit_wait = 100ms;
    world.state().settings.ping_timeout = 100ms;
    testing::ScopedCapture capture;
    SidecarWorld::script(c.script);
    auto started = world.start();
    ASSERT_FALSE(started) << c.script;
    EXPECT_EQ(started.error(), c.user_text) << c.script;
    EXPECT_EQ(world.run_state(), SidecarRunState::Stopped) << c.script;
    const auto changes = world.events("sidecar-state-change");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back()["message"], c.user_text) << c.script;
    EXPECT_EQ(changes.back()["can_restart"], true);
    EXPECT_EQ(world.state().pid.load(), 0u);
    std::lock_guard lock(world.state().process_mutex);
    EXPECT_FALSE(world.state().process.child) << "no child of a failed start stays";
  }
}

TEST(SidecarStartTest, TheLoggedDetailOfAGenericFailureNamesTheCause) {
  SidecarWorld world;
  testing::ScopedCapture capture;
  SidecarWorld::script("out {\"type\":\"error\",\"message\":\"no model\"}");
  EXPECT_FALSE(world.start());
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::sidecar_manager"),
            std::vector<std::string>{"[sidecar] spawn failed: [sidecar:palisor-infer] no model"});
}

TEST(SidecarStartTest, BlankLinesAndGarbageAroundTheHelloAreHandled) {
  SidecarWorld world;
  SidecarWorld::script("out \nout    \nhello\nout not json\nout {\"type\":\"ready\"}\nserve");
  ASSERT_TRUE(world.start());
  EXPECT_TRUE(world.wait_for_diagnostic("[palisor-infer stdout] parse error: ", 2));
}

TEST(SidecarStartTest, TheHelloWaitTimesOutOnTheClock) {
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  testing::ScopedCapture capture;
  SidecarWorld::script("out \nsleep 60000");
  auto started = world.start_later();
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] spawning (LlamaCpp): "));
  world.manual_clock().wait_for_timers(1);
  world.manual_clock().advance(60s);
  auto result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kGenericStartFailure);
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::sidecar_manager"),
            std::vector<std::string>{"[sidecar] spawn failed: [sidecar:palisor-infer] no handshake within 60s"});
}

TEST(SidecarStartTest, RefusalsBeforeTheSpawn) {
  SidecarWorld world;
  world.state().settings.feature_missing = [](std::string_view feature) { return feature == "avx2"; };
  EXPECT_EQ(world.start().error(), kFloorText);

  world.state().settings.feature_missing = [](std::string_view) { return false; };
  EXPECT_EQ(world.start(SidecarRuntime::Mlx).error(), kGenericStartFailure);
  world.state().settings.program_folder = "/nonexistent";
  EXPECT_EQ(world.start().error(), kGenericStartFailure);
  EXPECT_EQ(world.run_state(), SidecarRunState::Stopped);
}

TEST(SidecarStartTest, ACpuFallbackAsksTheNextChildForProcessorWork) {
  SidecarWorld world;
  world.state().cpu_fallback_seen.store(true);
  SidecarWorld::script("hello\nerr_env PALISOR_INFER_SESSION_CPU\nserve");
  ASSERT_TRUE(world.start());
  EXPECT_TRUE(world.wait_for_diagnostic("[palisor-infer] PALISOR_INFER_SESSION_CPU=1"));
}

TEST(SidecarStartTest, TwoStartsAtOnceMakeOneChild) {
  SidecarWorld world;
  SidecarWorld::script("sleep 100\nhello\nserve");
  auto first = world.start_later();
  auto second = world.start_later();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  std::lock_guard lock(world.state().process_mutex);
  EXPECT_EQ(world.state().process.generation, 1u);
}

// A flood of standard error before the hello, a thousand times what the pipe holds and
// thousands of times what the tail keeps, without line breaks and in lines of 1000 bytes: the
// reader drains it as it comes (a reader that stopped anywhere short of its end would leave the
// child blocked before its hello), the tail keeps its lines and each line its bound. The hello's
// bound is on the test's clock, which does not move: however long the flood takes on a loaded
// machine, only a child that never writes its hello leaves the start waiting.
TEST(SidecarStartTest, AFloodOfStandardErrorNeitherBlocksTheChildNorGrowsTheTail) {
  constexpr std::size_t kFloodBytes = 64u << 20;
  for (const std::string line_length : {"0", "1000"}) {
    SCOPED_TRACE("line length " + line_length);
    SidecarWorld world(SidecarWorld::ClockKind::Manual);
    std::atomic<std::size_t> lines{0};
    world.state().settings.diagnostic = [&](std::string_view line) {
      if (line.starts_with("[palisor-infer] x")) ++lines;
      EXPECT_LE(line.size(), child_io::kStderrLineBound + 16);
    };
    SidecarWorld::script("flood_err " + std::to_string(kFloodBytes) + " " + line_length + "\nhello\nserve");
    auto started = world.start_later();
    // Draining 64 MiB takes seconds; minutes mean the child is stuck behind its standard error.
    if (started.wait_for(5min) != std::future_status::ready) {
      ADD_FAILURE() << "no hello after five minutes: the child is blocked on its standard error";
      world.manual_clock().advance(world.state().settings.hello_timeout);
    }
    ASSERT_TRUE(started.get());
    const auto tail = world.state().stderr_tail->lines();
    EXPECT_LE(tail.size(), StderrTail::kLines);
    for (const std::string& kept : tail) EXPECT_LE(kept.size(), child_io::kStderrLineBound);
    if (line_length == "0") {
      EXPECT_LE(lines.load(), 2u) << "one line, cut as it arrives";
    } else {
      EXPECT_GE(lines.load(), kFloodBytes / 1000 / 2) << "the lines of the flood reach the diagnostics";
    }
  }
}

}  // namespace
}  // namespace palisor::sidecar
