// The running inference program against the stand-in: the reader's routing and events, the CPU
// fallback, a flood of replies nobody asked for, the crash report with the circuit breaker on a
// manual clock, the readers that must stay quiet, and the stop and restart commands.
#include "sidecar_world.hpp"

#include "capture_sink.hpp"
#include "sidecar/control_commands.hpp"
#include "sidecar/request_exchange.hpp"
#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;
using models::SidecarRuntime;
using testing::SidecarWorld;

// Receives `count` replies for one request through the borrowed receiver.
std::vector<SidecarMessage> replies(SidecarProcessState& state, std::size_t count) {
  // The receiver is borrowed from the shared state and has to go back before the function ends, or
  // the next caller finds none to take.
  auto receiver = take_reply_receiver(state);
  // An expectation, because the asserting macros return without a value and cannot be used in a
  // function that returns one. The early return below does that work.
  EXPECT_TRUE(receiver);
  std::vector<SidecarMessage> got;
  if (!receiver) return got;
  while (got.size() < count) {
    auto next = receiver->recv(clock::system_clock(), std::nullopt);
    // Anything but an item ends the loop, so the result may be shorter than asked. Callers
    // therefore check the size before they index into it.
    if (next.kind != WaitKind::Item) break;
    got.push_back(std::move(*next.item));
  }
  // Reached after a short count too, so the state gets its receiver back on both ways out of the
  // loop.
  return_reply_receiver(state, std::move(*receiver));
  return got;
}

// Prompt and path are mere fillers: the scripted child answers with the lines after its serve
// step, whatever the request holds.
GenerateStreamRequest stream_request() {
  GenerateStreamRequest request;
  request.params.prompt = "p";
  request.params.model_path = "/m.gguf";
  return request;
}

// The script's lines after serve are played once for each request, which is why the same child can
// answer two requests with the same five replies. The first round runs with a stream request
// registered and expects events, the second without one and expects replies alone.
TEST(SidecarReaderTest, RoutesRepliesAndTurnsTokensAndProgressIntoEvents) {
  SidecarWorld world;
  SidecarWorld::script(
      "hello\nserve\n"
      "out {\"type\":\"token\",\"text\":\"Hel\"}\nout    \n"
      "out {\"type\":\"token\",\"text\":\"lo\"}\n"
      "out {\"type\":\"progress\",\"phase\":\"generate\",\"tokens\":2,\"elapsed_ms\":40}\n"
      "out " + std::string(300, 'g') + "\n"
      "out {\"type\":\"done\",\"text\":\"Hello\"}");
  ASSERT_TRUE(world.start());
  SidecarProcessState& state = world.state();
  // The request is written directly with serialize_sidecar_request, so the test itself sets the
  // fields that mark a stream in progress. The token and progress events below have to carry this
  // id.
  state.stream_request_id = "r1";
  state.generations.registered = true;
  state.generations.current = "r1";
  ASSERT_TRUE(serialize_sidecar_request(state, stream_request()));
  // The child writes six lines but five replies arrive: the blank one is skipped, while the line
  // of 300 letters is passed on as an Error in its place in the order.
  auto got = replies(state, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], SidecarMessage(Token{"Hel"}));
  EXPECT_EQ(got[1], SidecarMessage(Token{"lo"}));
  EXPECT_EQ(got[2], SidecarMessage(Progress{ProgressPhase::Generate, 2, 40}));
  ASSERT_TRUE(std::holds_alternative<Error>(got[3]));
  const std::string& malformed = std::get<Error>(got[3]).message;
  EXPECT_TRUE(malformed.starts_with("Malformed sidecar output: ")) << malformed;
  EXPECT_TRUE(malformed.ends_with(" — raw: " + std::string(200, 'g'))) << "the requester sees 200 characters";
  EXPECT_TRUE(world.wait_for_diagnostic(" — raw: " + std::string(300, 'g'))) << "the log carries the whole line";
  EXPECT_EQ(got[4], SidecarMessage(Done{"Hello"}));
  EXPECT_NE(state.tokens_per_sec_bits.load(), 0u) << "two tokens and a done measure the speed";

  // Read without waiting. That relies on the reader handling lines in order: the Done received
  // above was written after the tokens and the progress.
  const auto tokens = world.events("llm-token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].dump(), R"({"request_id":"r1","text":"Hel"})");
  EXPECT_EQ(world.events("llm-progress").front().dump(),
            R"({"request_id":"r1","phase":"generate","tokens":2,"elapsed_ms":40})");

  // Without a stream request and with the cancel asked, the replies still come but no events.
  state.stream_request_id.reset();
  state.generations.status = GenerationStatus::CancelRequested;
  ASSERT_TRUE(serialize_sidecar_request(state, stream_request()));
  EXPECT_EQ(replies(state, 5).size(), 5u);
  // The recorded events cover the whole test, so unchanged counts of 2 and 1 mean that the second
  // round added none.
  EXPECT_EQ(world.events("llm-token").size(), 2u);
  EXPECT_EQ(world.events("llm-progress").size(), 1u);
}

// This process's resident memory (VmRSS of /proc/self/status), in bytes.
std::size_t process_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is six characters long. The conversion skips the blanks after it and stops at the
    // unit, and the figure is in KiB: a value of 2048 gives 2097152 bytes.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  // Zero means that no figure was found, because the file could not be read or has no such line.
  return 0;
}

// Waits (bounded) until the parked reply queue has taken `count` replies in all.
bool wait_for_replies_taken(SidecarProcessState& state, std::uint64_t count) {
  // 18000 rounds of 10 ms bound the wait at about three minutes of sleep.
  for (int i = 0; i < 18000; ++i) {
    {
      // Held for the look only and released before the sleep, so that other threads needing
      // process_mutex can go on between rounds.
      std::lock_guard lock(state.process_mutex);
      // The receiver is absent while somebody has borrowed it, so it is tested first. The accepted
      // figure counts all replies ever taken, not those still held: after the flood it is 300002
      // while the queue holds 64.
      if (state.process.reply_receiver && state.process.reply_receiver->figures().accepted >= count) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// With the script's echo_prompt step the answer repeats the prompt, so a distinct prompt shows
// which request an answer belongs to.
GenerateRequest echo_request(const std::string& prompt) {
  GenerateRequest request;
  request.params.prompt = prompt;
  request.params.model_path = "/m.gguf";
  return request;
}

TEST(SidecarReaderTest, AFloodOfRepliesBetweenRequestsCostsBoundedMemoryAndAnswersNothing) {
  // The same number stands in the script and in the expected log line below, and all three have to
  // change together.
  constexpr std::uint64_t kFloodLines = 300000;
  SidecarWorld world;
  testing::ScopedCapture capture;
  // A request is answered with its prompt; a cancel, which nobody awaits, sets off 300,000 stale
  // replies of 1 KiB.
  SidecarWorld::script("hello\non cancel flood_out 300000 1024\nserve\necho_prompt");
  ASSERT_TRUE(world.start());
  SidecarProcessState& state = world.state();
  // Taken after the start, so that the growth measured is that of the flood and the first request,
  // not of the world's setup.
  const std::size_t resident_before = process_resident_bytes();

  EXPECT_EQ(sidecar_request_timeout(state, world.app(), echo_request("first")), SidecarMessage(Response{"first", {}}));
  // Written without anyone receiving, so the flood it sets off meets a parked queue.
  ASSERT_TRUE(serialize_sidecar_request(state, CancelRequest{}));
  // The pong of the start, the answer, then the whole flood.
  ASSERT_TRUE(wait_for_replies_taken(state, 2 + kFloodLines));
  const std::size_t resident_after = process_resident_bytes();
  // Kept whole, 300000 replies of 1 KiB would take about 293 MiB, so a growth under 16 MiB shows
  // that they were not piled up.
  EXPECT_LE(resident_after, resident_before + 16 * 1024 * 1024)
      << "grew by " << (resident_after - resident_before) / 1024 << " KiB";
  {
    std::lock_guard lock(state.process_mutex);
    const ChannelFigures figures = state.process.reply_receiver->figures();
    // The item limit is the one that takes hold here: 64 replies of 1023 bytes are 65472 bytes,
    // far below the limit of 64 MiB.
    EXPECT_EQ(figures.items, kReplyQueueItems);
    EXPECT_EQ(figures.bytes, kReplyQueueItems * 1023) << "each weighed by its line";
  }

  EXPECT_EQ(sidecar_request_timeout(state, world.app(), echo_request("second")), SidecarMessage(Response{"second", {}}))
      << "no stale reply answers the next request";
  // One warning for the whole flood: a message for each dropped reply would make this list
  // hundreds of thousands long.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::sidecar_manager"),
            std::vector<std::string>{"[sidecar] replies of palisor-infer pass the reply queue's bound (64 lines, 64 "
                                     "MiB): the oldest are dropped"});
  // The count joins both kinds of stale reply: the 299936 pushed out at the bound and the 64 still
  // queued when the second request began.
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, "palisor_lib::sidecar_manager"),
            std::vector<std::string>{"[sidecar] replies discarded before the request (none awaited them): 300000"});
}

// Each row starts a healthy child and then alters one thing the reader checks, so a refusal can be
// traced to that one condition. The unaltered row proves that the script's fallback is honoured at
// all.
TEST(SidecarReaderTest, HonoursACpuFallbackOnlyFromTheCurrentRunningLlamaChild) {
  enum class Change { None, Starting, Mlx, Stale };
  struct Case {
    Change change;
    bool honoured;
  };
  for (const Case& c : {Case{Change::None, true}, Case{Change::Starting, false}, Case{Change::Mlx, false},
                        Case{Change::Stale, false}}) {
    SidecarWorld world;
    // The hello reports a graphics device, so that both outcomes can be told apart: an honoured
    // fallback has to replace these values and a refused one has to leave them.
    SidecarWorld::script("out {\"type\":\"hello\",\"protocol_version\":1,\"selected_backend\":\"CUDA\",\"gpu\":true,"
                         "\"device\":\"RTX\"}\nserve\nout {\"type\":\"cpu_fallback\"}\nout {\"type\":\"goodbye\"}");
    ASSERT_TRUE(world.start());
    SidecarProcessState& state = world.state();
    {
      // Altered after the start and before the request, so the reader finds the change in place
      // when the fallback line arrives.
      std::lock_guard lock(state.process_mutex);
      if (c.change == Change::Starting) state.process.run_state = SidecarRunState::Starting;
      if (c.change == Change::Mlx) state.process.runtime = SidecarRuntime::Mlx;
      if (c.change == Change::Stale) ++state.process.generation;
    }
    ASSERT_TRUE(serialize_sidecar_request(state, CancelRequest{}));
    // The child writes the fallback before the goodbye. A goodbye as the first reply therefore
    // shows that the fallback was swallowed and already handled, so the state can be checked
    // without a wait. The goodbye arrives in the refused rows too.
    auto got = replies(state, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], SidecarMessage(Goodbye{})) << "the fallback itself is never forwarded";
    EXPECT_EQ(state.cpu_fallback_seen.load(), c.honoured);
    EXPECT_EQ(state.selected_backend, c.honoured ? std::optional<std::string>("CPU") : "CUDA");
    EXPECT_EQ(state.gpu, !c.honoured);
    EXPECT_EQ(state.device, c.honoured ? std::nullopt : std::optional<std::string>("RTX"));
  }
}

// The clock moves only when told to, so all three crashes fall on one instant and the end of the
// cool-down can be compared exactly.
TEST(SidecarCrashTest, CrashesRestartUntilTheBreakerTripsAndTheCoolDownEndsOnTime) {
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  SidecarProcessState& state = world.state();
  SidecarWorld::script(
      "hello\nserve\nerr [palisor-infer] loading /opt/models/x.gguf\nerr [palisor-infer] out of memory\n"
      "err llama: gone\nsleep 50\nsignal SEGV");
  ASSERT_TRUE(world.start());
  const std::string exit_info = "the program crashed (access violation) (0xC0000005)";

  for (int crash = 1; crash <= 2; ++crash) {
    ASSERT_TRUE(serialize_sidecar_request(state, CancelRequest{}));
    // The start gives 2 events and each restarted crash adds 3 (crashed, starting, running), so 5
    // are due after the first and 8 after the second. Waiting for the last one makes sure that the
    // next request goes to the new child.
    ASSERT_TRUE(world.wait_for_events("sidecar-state-change", 2 + 3 * crash)) << crash;
  }
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] crash detected: " + exit_info +
                                        "\nLast stderr:\n[palisor-infer] loading /opt/models/x.gguf\n"
                                        "[palisor-infer] out of memory\nllama: gone"));
  const auto reports = world.events("sidecar-crash-report");
  ASSERT_EQ(reports.size(), 2u);
  // The diagnostic above holds all three lines of standard error, the report only one: the line
  // with a file path and the line without the program's prefix are left out.
  EXPECT_EQ(reports[0].dump(),
            R"J({"exit_info":"the program crashed (access violation) (0xC0000005)","stderr_tail":"[palisor-infer] out of memory"})J");

  ASSERT_TRUE(serialize_sidecar_request(state, CancelRequest{}));
  // The third crash adds a single event to the 8 before it: the state goes from running straight
  // to cooldown, with no crashed between and no restart after.
  ASSERT_TRUE(world.wait_for_events("sidecar-state-change", 9));
  const clock::SteadyTime now = world.manual_clock().now_steady();
  {
    std::lock_guard lock(state.crash_mutex);
    EXPECT_EQ(state.crash_history.cooldown_until, now + 30s);
    EXPECT_EQ(state.crash_history.last_cooldown_secs, 30u);
  }
  std::vector<std::string> states;
  for (const auto& change : world.events("sidecar-state-change")) states.push_back(change["state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running", "crashed", "starting", "running", "crashed",
                                              "starting", "running", "cooldown"}));
  EXPECT_EQ(world.events("sidecar-state-change")[2]["message"], "Crash: " + exit_info);

  const auto ensure = [&](SidecarWorld::StartAnswer done) {
    ensure_sidecar_running(world.app(), SidecarRuntime::LlamaCpp, std::move(done));
  };
  // Still at the instant of the crash, with the full 30 seconds left, so the start is refused.
  EXPECT_EQ(testing::answer_of<void>(ensure).error(), kCooldownRefusal);
  // Exactly to the stored end and not beyond it: the cool-down is over at that instant, not after
  // it.
  world.manual_clock().advance(30s);
  EXPECT_TRUE(testing::answer_of<void>(ensure)) << "at the cool-down's instant";
  EXPECT_EQ(world.run_state(), SidecarRunState::Running);
}

// The endings run after serve, so the child has started properly and its end counts as a crash
// rather than a failed start.
TEST(SidecarCrashTest, TheCrashReportExplainsHowTheChildEnded) {
  struct Case {
    std::string ending;
    std::string exit_info;
  };
  // A signal without a text of its own is shown as 128 plus its number: TERM is 15, which gives
  // 143 or 0x8F. The last row closes its output but goes on running, so there is no exit status to
  // report.
  const Case cases[] = {
      {"exit 3", "exit code 3 (0x00000003)"},
      {"signal ABRT", "the program stopped itself after detecting an error (0xC0000409)"},
      {"signal TERM", "exit code 143 (0x0000008F)"},
      {"close_stdout\nsleep 60000", "unknown exit"},
  };
  for (const Case& c : cases) {
    SidecarWorld world;
    SidecarWorld::script("hello\nserve\n" + c.ending);
    ASSERT_TRUE(world.start()) << c.ending;
    ASSERT_TRUE(serialize_sidecar_request(world.state(), CancelRequest{}));
    ASSERT_TRUE(world.wait_for_events("sidecar-crash-report", 1)) << c.ending;
    const auto report = world.events("sidecar-crash-report").front();
    EXPECT_EQ(report["exit_info"], c.exit_info) << c.ending;
    EXPECT_EQ(report["stderr_tail"], "") << "an empty tail is the empty text";
    EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] crash detected: " + c.exit_info));
    // One crash does not trip the breaker, so each ending is followed by a restart, the one with
    // an unknown exit included.
    EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] auto-restart succeeded"));
  }
}

// The child really exits each time; what differs is the state the reader finds when the output
// closes. Only a reader of the live generation in the running state may report a crash.
TEST(SidecarCrashTest, AnOutputThatEndsWhileTheReaderIsNotInChargeCountsNoCrash) {
  enum class Change { Stale, Starting, Stopped, Crashed, Cooldown };
  for (Change change : {Change::Stale, Change::Starting, Change::Stopped, Change::Crashed, Change::Cooldown}) {
    SidecarWorld world;
    SidecarWorld::script("hello\nserve\nexit 1");
    ASSERT_TRUE(world.start());
    SidecarProcessState& state = world.state();
    {
      std::lock_guard lock(state.process_mutex);
      switch (change) {
        // The installed child is generation 1, so raising the live number to 2 makes its reader
        // the stale one named in the diagnostic below.
        case Change::Stale: ++state.process.generation; break;
        case Change::Starting: state.process.run_state = SidecarRunState::Starting; break;
        case Change::Stopped: state.process.run_state = SidecarRunState::Stopped; break;
        case Change::Crashed: state.process.run_state = SidecarRunState::Crashed; break;
        case Change::Cooldown: state.process.run_state = SidecarRunState::Cooldown; break;
      }
    }
    ASSERT_TRUE(serialize_sidecar_request(state, CancelRequest{}));
    // Shows that the reader has reached the end of the output; without this wait the checks for
    // absence could pass before anything had happened.
    ASSERT_TRUE(world.wait_for_diagnostic("[palisor-infer] stdout closed"));
    if (change == Change::Stale) {
      EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] stdout-close ignored: stale reader (generation 1 vs live 2)"));
    }
    clear_sidecar_process(state, nullptr);
    for (const std::string& line : world.diagnostics()) EXPECT_EQ(line.find("crash detected"), std::string::npos);
    EXPECT_TRUE(world.events("sidecar-crash-report").empty());
    // The run state was written directly, which sends no event, so the two are starting and
    // running from the start itself.
    EXPECT_EQ(world.events("sidecar-state-change").size(), 2u) << "no state change after the start";
  }
}

TEST(SidecarCommandsTest, StopWritesTheShutdownLineWaitsTheGraceAndKills) {
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  SidecarProcessState& state = world.state();
  SidecarWorld::script("ignore_shutdown\nhello\nserve");
  ASSERT_TRUE(world.start());
  const pid_t pid = static_cast<pid_t>(state.pid.load());
  // The stop blocks for the grace period, so it runs on a thread of its own while this one moves
  // the clock.
  auto stopped = std::async(std::launch::async, [&] { stop_sidecar(state, world.app()); });
  // The stop has to be asleep before the clock moves. An earlier advance would be spent before the
  // grace began, and the stop would then wait for time that never comes.
  world.manual_clock().wait_for_sleepers(1);
  EXPECT_TRUE(world.wait_for_diagnostic("[palisor-infer] shutdown received"));
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the child that ignores the shutdown still runs during the grace";
  world.manual_clock().advance(500ms);
  stopped.get();
  EXPECT_EQ(state.pid.load(), 0u);
  EXPECT_EQ(state.stop_epoch.load(), 1u);
  EXPECT_FALSE(std::filesystem::exists(*sidecar_pid_path(state)));
  EXPECT_TRUE(world.wait_for_diagnostic("[palisor-infer] stdout closed"));
  // The output has closed by now, yet a stop that was asked for must not be reported as a crash.
  EXPECT_TRUE(world.events("sidecar-crash-report").empty());
  EXPECT_EQ(world.events("sidecar-state-change").back().dump(),
            R"({"state":"stopped","previous_state":"running","message":"Stopping sidecar","can_restart":true,"tokens_per_sec":null})");

  // Stopping again: the event still comes, from stopped to stopped, and no line is written.
  world.manual_clock().set_auto_advance(true);
  // This call runs on the test's own thread, where nobody is left to advance the clock by hand,
  // hence the automatic advance set before it.
  stop_sidecar(state, world.app());
  EXPECT_EQ(world.events("sidecar-state-change").back()["previous_state"], "stopped");
  EXPECT_EQ(world.events("sidecar-state-change").back()["message"], "Stopping sidecar");
}

TEST(SidecarCommandsTest, AStopDuringTheHelloDiscardsTheNewChild) {
  SidecarWorld world;
  // This world runs on the real clock, so a short grace keeps the test quick.
  world.state().settings.stop_grace = 1ms;
  SidecarWorld::script("sleep 300\nhello\nserve");
  auto started = world.start_later();
  // The stop has to fall between the spawn and the hello, which the script delays by 300 ms.
  // Stopping before this line appears could meet a start that has no child yet.
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] spawning (LlamaCpp): "));
  stop_sidecar(world.state(), world.app());
  auto result = started.get();
  ASSERT_FALSE(result);
  // The hello does arrive here, so the start fails because of the stop and answers with that text,
  // not with a handshake failure.
  EXPECT_EQ(result.error(), kStoppedDuringStart);
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] stopped during start; discarding the new child"));
  EXPECT_EQ(world.run_state(), SidecarRunState::Stopped);
  EXPECT_EQ(world.events("sidecar-state-change").back()["message"], "Stopped");
  std::lock_guard lock(world.state().process_mutex);
  EXPECT_FALSE(world.state().process.child);
}

TEST(SidecarCommandsTest, TheProgramsStopDiscardsTheChildOfAStartAndRefusesLaterStarts) {
  SidecarWorld world;
  SidecarWorld::script("sleep 300\nhello\nserve");
  auto started = world.start_later();
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] spawning (LlamaCpp): "));
  // Stops the whole program rather than the child alone, which is why the later start below is
  // refused as well.
  world.app().runtime().request_stop();
  EXPECT_EQ(started.get(), std::unexpected(std::string(kStoppedDuringStart)));
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] stopped during start; discarding the new child"));
  EXPECT_EQ(world.run_state(), SidecarRunState::Stopped);
  {
    std::lock_guard lock(world.state().process_mutex);
    EXPECT_FALSE(world.state().process.child);
    EXPECT_FALSE(world.state().process.reply_sender) << "no reply channel left for a wait to hang on";
  }
  EXPECT_EQ(world.start(),
            std::unexpected(std::string(kStoppedDuringStart)));
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] stopped while this start waited; not starting"));
  // Counts the spawns over the whole test: the single one belongs to the first start, so the
  // refused start launched nothing.
  const auto lines = world.diagnostics();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("[sidecar] spawning"); }),
            1);
}

TEST(SidecarCommandsTest, AStartQueuedBehindAnotherEndsWithoutStartingWhenAStopCameAfterIt) {
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  SidecarProcessState& state = world.state();
  // The stop below runs on this thread while the clock stands still, so a grace of any length
  // would never end.
  state.settings.stop_grace = 0ms;
  SidecarWorld::script("sleep 600000\nhello\nserve");  // the first start's child stays silent
  auto first = world.start_later();
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] spawning (LlamaCpp): "));
  world.manual_clock().wait_for_timers(1);  // the hello wait
  // One for the same runtime takes the first one's answer; one for another runtime waits its turn.
  auto joined = world.start_later();
  auto second = world.start_later(models::SidecarRuntime::Mlx);
  // Two such lines, one for the joined start and one for the queued one. Both have to be waiting
  // before the stop, because the test is about starts that were asked for earlier than it.
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] start waits for the start in progress", 2));
  SidecarWorld::script("hello\nserve");  // what a second child would be: quick to start
  stop_sidecar(state, world.app());
  // Ends the first start's hello wait, which frees the queue for the start behind it.
  world.manual_clock().advance(60s);

  const auto first_result = first.get();
  const auto joined_result = joined.get();
  const auto second_result = second.get();
  ASSERT_FALSE(first_result) << "the first start's hello never came";
  // The silent child never gets past the hello wait, so the first start answers with the timeout's
  // general text although a stop came as well. Only the queued start answers that it was stopped.
  EXPECT_EQ(first_result.error(), kGenericStartFailure);
  EXPECT_EQ(joined_result, first_result);
  ASSERT_FALSE(second_result) << "the queued start must not start after the stop";
  EXPECT_EQ(second_result.error(), kStoppedDuringStart);
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] stopped while this start waited; not starting"));
  EXPECT_EQ(world.run_state(), SidecarRunState::Stopped);
  int spawned = 0;
  for (const std::string& line : world.diagnostics()) spawned += line.starts_with("[sidecar] spawning ");
  EXPECT_EQ(spawned, 1) << "the queued start started nothing";
  std::lock_guard lock(state.process_mutex);
  EXPECT_FALSE(state.process.child);
  // The number rises when a child is installed, so zero means that neither start got that far.
  EXPECT_EQ(state.process.generation, 0u);
}

// The program's stop closes the start queue: a start waiting there is refused, and so is every
// caller that joined it, on the stopping thread.
TEST(SidecarCommandsTest, ThoseWhoJoinedAQueuedStartAreAnsweredWhenTheStopRefusesIt) {
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  world.state().settings.stop_grace = 0ms;
  SidecarWorld::script("sleep 600000\nhello\nserve");
  auto first = world.start_later();
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] spawning (LlamaCpp): "));
  world.manual_clock().wait_for_timers(1);
  auto queued = world.start_later(models::SidecarRuntime::Mlx);
  // The next start can only join this one if it is already queued, so the test waits here before
  // asking for it. The longer text awaited below is the joiner's own.
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] start waits for the start in progress"));
  auto joined = world.start_later(models::SidecarRuntime::Mlx);
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] start waits for the start in progress and takes its answer"));
  world.app().runtime().request_stop();
  world.manual_clock().advance(60s);  // the first start's hello wait ends too
  // Both the stop and the end of the hello wait can finish this start, so only its failure is
  // checked and not the text.
  EXPECT_FALSE(first.get());
  EXPECT_EQ(queued.get(), std::unexpected(std::string(kStoppedDuringStart)));
  // A joiner nobody answers would hang here: the wait only guards against that.
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "the joiner of the refused start was never answered";
  EXPECT_EQ(joined.get(), std::unexpected(std::string(kStoppedDuringStart)));
}

TEST(SidecarCommandsTest, RestartDuringACoolDownClearsItAndStartsAgain) {
  SidecarWorld world;
  world.state().settings.stop_grace = 1ms;
  SidecarWorld::script("hello\nserve");
  ASSERT_TRUE(world.start());
  {
    std::lock_guard lock(world.state().crash_mutex);
    const auto now = clock::system_clock().now_steady();
    // Three crashes and a cool-down that ends 100 seconds ahead on the real clock, so it cannot
    // run out during the test and only the restart can have cleared it.
    world.state().crash_history = CrashRecord{{now, now, now}, now + 100s, now, 30};
  }
  EXPECT_TRUE(testing::answer_of<void>([&](SidecarWorld::StartAnswer done) {
    // Two answers are checked: the immediate one, that the restart was accepted, and the one
    // handed to done once the start has finished.
    EXPECT_TRUE(restart_sidecar(world.shared_state(), world.app(), std::move(done)));
  }));
  EXPECT_EQ(world.run_state(), SidecarRunState::Running);
  {
    std::lock_guard lock(world.state().crash_mutex);
    EXPECT_TRUE(world.state().crash_history.crash_times.empty());
    EXPECT_EQ(world.state().crash_history.cooldown_until, std::nullopt);
    EXPECT_EQ(world.state().crash_history.last_cooldown_secs, 0u);
  }
  std::lock_guard lock(world.state().process_mutex);
  // The first start made generation 1, so 2 shows that a new child was installed rather than the
  // old one kept.
  EXPECT_EQ(world.state().process.generation, 2u);
  EXPECT_EQ(world.state().stop_epoch.load(), 0u) << "a restart is no stop";
}

}  // namespace
}  // namespace palisor::sidecar
