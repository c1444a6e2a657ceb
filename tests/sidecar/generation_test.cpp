// Generation against the stand-in inference program: the request lines, the answers and events
// of generate and generate_stream, count_tokens, the inactivity limit, stale replies, and
// cancels that the program honours or ignores.
#include "counting_clock.hpp"
#include "sidecar_world.hpp"

#include "fake_shell.hpp"
#include "sidecar/sidecar_state.hpp"

#include "models/builtin_catalogue.hpp"
#include "serving_world.hpp"
#include "sidecar/cancel_generation.hpp"
#include "sidecar/generation.hpp"
#include "core/dispatcher.hpp"
#include "sidecar/generation_admission.hpp"
#include "sidecar/generation_commands.hpp"
#include "sidecar/request_exchange.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/token_count.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <future>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;
using models::SidecarRuntime;
using testing::SidecarWorld;

// Runs generation, token counting and cancelling against a scripted program and checks both the
// answers and the events that reach the shell. A script says what the program sends or ignores,
// and GenerationWorld joins it to a model folder and turns the callback-style calls into returned
// results. A generation holds the permit and a registry entry until it ends, so many tests finish
// by taking the permit again. Tests of time limits use a manual clock and first wait until the
// timers are set, because advancing earlier would miss them.
constexpr std::string_view kProgress = R"(out {"type":"progress","phase":"generate","tokens":1,"elapsed_ms":5})";

// The built-in base models with a registry that lists nothing, so no lease is needed.
const models::ModelCatalogue& bare_catalogue() {
  // Built once, on first use, and kept until the program ends, so the reference returned below
  // stays valid for calls that run on other threads.
  static const models::ModelCatalogue catalogue =
      *models::ModelCatalogue::load(R"({"schema_version":1,"adapters":[],"composites":[],"policy_packs":[]})",
                                    models::builtin_model_catalogue());
  return catalogue;
}

// A world whose stand-in plays `script` and whose data folder holds the 4B base model file.
struct GenerationWorld {
  // The model file and the script are put in place before anything starts the program. Tests that
  // need a particular moment of time pass the manual clock.
  explicit GenerationWorld(const std::string& script, SidecarWorld::ClockKind kind = SidecarWorld::ClockKind::System)
      : sidecar(kind) {
    serving.put_base("qwen3.5:4b");
    SidecarWorld::script(script);
  }
  // Starts the generation and blocks until its callback delivers the outcome, so a test that must
  // act during the generation calls this from a second thread.
  std::expected<OrderedJson, std::string> generate(GenerationKind kind, std::string id, GenerateParams params) {
    GenerationCall call{std::move(params), "qwen3.5:4b", std::move(id), std::nullopt};
    return testing::answer_of<OrderedJson>([&](testing::Answered<OrderedJson> done) {
      run_generation(sidecar.shared_state(), sidecar.app(), requests, bare_catalogue(), kind, std::move(call),
                     std::move(done), serving.io);
    });
  }
  // Uses the same catalogue and the same blocking wait as generate, which lets a test replace the
  // model name to reach the unknown-model error.
  std::expected<std::uint64_t, std::string> count(std::string text, std::string model = "qwen3.5:4b") {
    return testing::answer_of<std::uint64_t>([&](testing::Answered<std::uint64_t> done) {
      count_tokens(sidecar.shared_state(), sidecar.app(), bare_catalogue(), std::move(text), model, std::move(done),
                   serving.io);
    });
  }
  // Fills in a fixed prompt and default parameters for tests in which the request's content does
  // not matter.
  std::expected<OrderedJson, std::string> generate(GenerationKind kind, std::string id = "g1") {
    GenerateParams params = default_generate_params();
    params.prompt = "P";
    return generate(kind, std::move(id), std::move(params));
  }
  // The path as the request line should carry it. It must name the file that the constructor put
  // in place for the same model.
  std::string model_path() const { return (serving.models_dir() / "Qwen_Qwen3.5-4B-Q4_K_M.gguf").string(); }

  SidecarWorld sidecar;
  testing::ServingWorld serving;
  ServingRequests requests;
};

// A file that cannot be opened gives an empty list, so callers check the number of lines before
// indexing.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Generate, SendsTheRequestLineAndAnswersTheText) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(GenerateParams&);
    std::string members;  // the line after model_path
  };
  const std::vector<Case> cases = {
      {"defaults", [](GenerateParams&) {},
       R"("max_tokens":2000,"context_size":4096,"temperature":0.65,"min_p":0.0,"top_p":0.95,"repeat_penalty":1.12,)"
       R"("repeat_last_n":128,"stop_tokens":[]})"},
      {"given values and a schema",
       [](GenerateParams& p) {
         p.max_tokens = -1;
         p.context_size = 0;
         p.repeat_last_n = 0;
         p.stop_tokens = {"</s>"};
         // The schema is passed as text and travels as a JSON string, not as a nested object,
         // which is why its quotes appear escaped in the expected line.
         p.json_schema = R"({"type":"object"})";
       },
       R"("json_schema":"{\"type\":\"object\"}","max_tokens":-1,"context_size":0,"temperature":0.65,"min_p":0.0,)"
       R"("top_p":0.95,"repeat_penalty":1.12,"repeat_last_n":0,"stop_tokens":["</s>"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const auto record = temp / "requests";
    // The record command makes the program write the lines it receives to a file. The progress
    // line comes before the response, so its event exists by the time the answer is returned.
    GenerationWorld world("hello\nrecord " + record.string() + "\nserve\n" + std::string(kProgress) +
                          "\nout {\"type\":\"response\",\"text\":\"Hi\"}");
    GenerateParams params = default_generate_params();
    params.prompt = "P";
    // The change is applied on top of the defaults, so a row only names the parameters in which it
    // differs.
    c.change(params);
    auto result = world.generate(GenerationKind::Whole, "g1", params);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), R"({"text":"Hi"})") << "no provenance without a lease";
    const auto lines = lines_of(record);
    ASSERT_EQ(lines.size(), 2u);  // the ping, then the request
    // The whole line is compared as text, which also fixes the order of its members. The path is
    // dumped as JSON so that backslashes in it are escaped as in the request.
    EXPECT_EQ(lines[1], R"({"type":"generate","prompt":"P","model_path":)" + OrderedJson(world.model_path()).dump() +
                            "," + c.members);
    const auto progress = world.sidecar.events("llm-progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["request_id"], "g1");
    EXPECT_TRUE(try_generation_permit(world.sidecar.state())) << "the permit is back";
  }
}

TEST(Generate, StreamCarriesItsRequestIdOnTokensAndAnswer) {
  // The tokens join to "Hello" but the final reply says "Hello!". The answer below has the
  // exclamation mark, so the text is taken from the final reply and not put together from tokens.
  GenerationWorld world(
      "hello\nserve\nout {\"type\":\"token\",\"text\":\"Hel\"}\n" + std::string(kProgress) +
      "\nout {\"type\":\"token\",\"text\":\"lo\"}\nout {\"type\":\"done\",\"text\":\"Hello!\"}");
  auto result = world.generate(GenerationKind::Stream, "s1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"request_id":"s1","text":"Hello!"})");
  const auto tokens = world.sidecar.events("llm-token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].dump(), R"({"request_id":"s1","text":"Hel"})");
  EXPECT_EQ(world.sidecar.events("llm-progress").at(0)["request_id"], "s1");
  // The stream claim must be released once the answer is out, or the next stream request would be
  // refused as a second one.
  EXPECT_EQ(world.sidecar.state().stream_request_id, std::nullopt);
}

TEST(Generate, FinalRepliesThatAreNotTheAnswer) {
  struct Case {
    GenerationKind kind;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {GenerationKind::Whole, R"({"type":"done","text":"x"})", R"(Unexpected response: Done { text: "x" })"},
      {GenerationKind::Stream, R"({"type":"response","text":"x"})",
       R"(Unexpected response: Response { text: "x", error: None })"},
      {GenerationKind::Whole, R"({"type":"response","text":"","error":"model failed"})", "model failed"},
      {GenerationKind::Stream, R"({"type":"error","message":"out of memory"})", "out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    GenerationWorld world("hello\nserve\nout " + c.reply);
    // A reply of the wrong type for the kind of call is reported as unexpected, even though it
    // holds text. An error carried by a reply becomes the call's error word for word.
    EXPECT_EQ(world.generate(c.kind).error(), c.error);
    EXPECT_TRUE(try_generation_permit(world.sidecar.state()));
    std::lock_guard lock(world.sidecar.state().registry_mutex);
    EXPECT_EQ(world.sidecar.state().generations.status, GenerationStatus::Ended);
  }
}

TEST(Generate, ASecondCallIsRefusedAndItsIdRemembered) {
  GenerationWorld world("hello\nserve");
  // Holding the permit stands for a running generation, so no real one has to be kept open in the
  // background.
  auto permit = try_generation_permit(world.sidecar.state());
  for (const std::string id : {"second", ""}) {
    EXPECT_EQ(world.generate(GenerationKind::Whole, id).error(), "Another generation is already in progress");
  }
  const auto& finished = world.sidecar.state().generations.finished_ids;
  // Two calls were refused but one id is kept: the empty id is not a usable one and must not enter
  // the list.
  EXPECT_EQ(std::vector<std::string>(finished.begin(), finished.end()), std::vector<std::string>{"second"});
  // Counting is refused as well while the permit is taken, with a message of its own.
  EXPECT_EQ(world.count("t")
                .error(),
            kCountDuringGeneration);
}

TEST(CountTokens, ReadsTheReplyAsAnUnsignedNumber) {
  // With echo_prompt the reply is the text that was sent, so each row chooses the exact string
  // that the count parser reads.
  GenerationWorld world("hello\nserve\necho_prompt");
  const std::vector<std::pair<std::string, std::expected<std::uint64_t, std::string>>> cases = {
      {"42", 42},
      {"+42", 42},
      {"-1", std::unexpected("Failed to parse token count: invalid digit found in string")},
      {"4 2", std::unexpected("Failed to parse token count: invalid digit found in string")},
      {"", std::unexpected("Failed to parse token count: cannot parse integer from empty string")},
      {"18446744073709551616", std::unexpected("Failed to parse token count: number too large to fit in target type")},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(world.count(text),
              expected);
  }
  // A text that would parse shows that the error comes from looking up the model, not from reading
  // the reply.
  EXPECT_EQ(world.count("1", "nope")
                .error(),
            "Unknown model: nope");
}

TEST(CountTokens, AStaleReplyDoesNotAnswerTheNextRequest) {
  // Each request is answered twice; the progress line after the second answer shows it was routed.
  GenerationWorld world("hello\nserve\nout {\"type\":\"response\",\"text\":\"5\"}\n"
                        "out {\"type\":\"response\",\"text\":\"6\"}\n" + std::string(kProgress));
  {
    // Registers a generation by hand, under the mutex that guards the registry, so that the
    // progress lines have a request id to carry although only counts run here.
    std::lock_guard lock(world.sidecar.state().registry_mutex);
    world.sidecar.state().generations.registered = true;
    world.sidecar.state().generations.current = "marker";
  }
  for (std::size_t round = 1; round <= 2; ++round) {
    // Both rounds must give 5. The 6 from round one is still left over when round two starts; if
    // it were taken as the answer, the second count would be 6.
    EXPECT_EQ(world.count("t"),
              5u);
    // Waits for this round's progress event, which follows the extra reply. Without it the next
    // request could go out before the stale reply had arrived, and the case would not be tested.
    ASSERT_TRUE(world.sidecar.wait_for_events("llm-progress", round));
  }
}

// A child installed by hand: the test holds the far ends of its line and reply channels.
struct HandChild {
  // Stores the near ends of both channels in the state as a started process would have them, so
  // requests can run with no process behind them.
  explicit HandChild(SidecarProcessState& state) {
    auto [reply_sender, reply_receiver] = ReplyChannel::make();
    auto [line_sender, line_receiver] = LineChannel::make();
    lines.emplace(std::move(line_receiver));
    // The sender is copied here before the original is moved into the state below. In the opposite
    // order, the test would keep a moved-from sender.
    replies.emplace(reply_sender);
    std::lock_guard lock(state.process_mutex);
    state.process.stdin.emplace(std::move(line_sender));
    state.process.reply_sender.emplace(std::move(reply_sender));
    state.process.reply_receiver.emplace(std::move(reply_receiver));
    state.process.run_state = SidecarRunState::Running;
    // Counts as a new spawn, so the hand-made child has its own generation number.
    ++state.process.generation;
  }
  std::optional<LineChannel::Receiver> lines;
  // The test plays the program by sending its replies through this copy, at moments it chooses
  // itself.
  std::optional<ReplyChannel::Sender> replies;
};

using testing::CountingClock;

TEST(RequestTimeout, TokensEvery100SecondsKeepARequestPast120) {
  CountingClock clock;
  auto state = std::make_shared<SidecarProcessState>();
  auto registry = std::make_shared<StateRegistry>();
  registry->manage(state);
  auto runtime = std::make_shared<Runtime>(clock, RuntimeOptions{2, 4});
  AppHandle app(registry, std::make_shared<testing::FakeShell>(), runtime, std::make_shared<const config::AppContext>());
  HandChild child(*state);
  // The exchange blocks until its final reply or a timeout, so it runs on its own thread while
  // this one moves the clock and feeds it tokens.
  auto exchange =
      std::async(std::launch::async, [&] { return sidecar_request_timeout(*state, app, GenerateStreamRequest{}); });
  for (int wait = 1; wait <= 3; ++wait) {
    // Waits until the exchange has set its deadline for this round. An advance made too early
    // would not count against that deadline, and the timing would depend on the scheduler.
    clock.wait_for_set(wait);
    clock.manual.advance(100s);
    child.replies->send(Token{"t"}, 1);
  }
  // The fourth deadline is set only after the third token has been handled, so the check that
  // follows sees an exchange that has consumed 300 seconds of clock time and waits again.
  clock.wait_for_set(4);
  EXPECT_EQ(exchange.wait_for(0s), std::future_status::timeout) << "300 s with a token every 100 s";
  child.replies->send(Done{"ok"}, 2);
  EXPECT_EQ(exchange.get(), SidecarMessage(Done{"ok"}));
  runtime->shutdown();
}

TEST(RequestTimeout, SilenceKillsTheChildAndStopsWithoutRestart) {
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  // The script sends one token and then nothing, so the exchange starts normally and must end
  // through the inactivity limit.
  SidecarWorld::script("hello\nserve\nout {\"type\":\"token\",\"text\":\"a\"}");
  ASSERT_TRUE(world.start());
  auto exchange = std::async(std::launch::async, [&] {
    return sidecar_request_timeout(world.state(), world.app(), GenerateStreamRequest{});
  });
  // The token renews the limit whenever it arrives; advancing until the exchange ends is safe.
  while (exchange.wait_for(5ms) != std::future_status::ready) world.manual_clock().advance(121s);
  EXPECT_EQ(exchange.get().error(), kRequestTimedOut);
  EXPECT_TRUE(world.wait_for_diagnostic("[sidecar] generation timed out after 120s, killing process"));
  EXPECT_EQ(world.run_state(), SidecarRunState::Stopped);
  // The cleared process id goes with the stopped state: together they show that the killed child
  // is no longer recorded as alive.
  EXPECT_EQ(world.state().pid.load(), 0u);
  const auto changes = world.events("sidecar-state-change");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back()["message"], kRequestTimedOut);
  EXPECT_EQ(changes.back()["can_restart"], true);
  // A further request reports that nothing is running. The event above only offers a restart; it
  // does not perform one.
  EXPECT_EQ(sidecar_request_timeout(world.state(), world.app(), PingRequest{}).error(), std::string(kNotRunning))
      << "nothing started a new child";
}

TEST(CancelRunning, AnHonouredCancelEndsTheGenerationWithoutAnEvent) {
  // The script sends progress but no final reply, so the generation stays open until the cancel
  // arrives and the program answers with the text given to cancel_reply.
  GenerationWorld world("hello\ncancel_reply {\"type\":\"response\",\"text\":\"partial\"}\nserve\n" +
                        std::string(kProgress));
  auto generation = std::async(std::launch::async, [&] { return world.generate(GenerationKind::Whole, "g1"); });
  // The progress event proves that the request has reached the program. A cancel sent earlier
  // could find no registered generation and take the path for pending cancels.
  ASSERT_TRUE(world.sidecar.wait_for_events("llm-progress", 1));
  EXPECT_TRUE(world.sidecar.cancel(std::string("g1")).get());
  EXPECT_EQ(generation.get().value().dump(), R"({"text":"partial"})") << "the reply after a cancel still answers";
  EXPECT_TRUE(world.sidecar.wait_for_diagnostic("[sidecar] cooperative cancel succeeded"));
  EXPECT_TRUE(world.sidecar.events("sidecar-cancel-degraded").empty());
  // The program still runs after an honoured cancel, so the next generation needs no new start.
  EXPECT_EQ(world.sidecar.run_state(), SidecarRunState::Running);
  EXPECT_TRUE(world.sidecar.cancel(std::string("g1")).get()) << "a cancel after the end answers null";
}

TEST(CancelRunning, AnExitCancelsTheRunningGenerationAsACancelDoesAndRefusesTheNext) {
  GenerationWorld world("hello\ncancel_reply {\"type\":\"response\",\"text\":\"partial\"}\nserve\n" +
                            std::string(kProgress),
                        SidecarWorld::ClockKind::Manual);
  ASSERT_TRUE(world.sidecar.start());
  auto generation = std::async(std::launch::async, [&] { return world.generate(GenerationKind::Whole, "g1"); });
  ASSERT_TRUE(world.sidecar.wait_for_events("llm-progress", 1));
  // The clock is manual, so no timeout can end the generation here. If it ends, the stop request
  // itself must have led to the cancel.
  world.sidecar.app().runtime().request_stop();  // no time passes on the test's clock
  const bool ended = generation.wait_for(30s) == std::future_status::ready;
  // The future from std::async blocks in its destructor until the task ends. Without this, a
  // failed assertion below would leave the test hanging instead of reporting the failure.
  if (!ended) clear_sidecar_process(world.sidecar.state(), nullptr);  // a generation the stop missed ends here
  ASSERT_TRUE(ended);
  EXPECT_EQ(generation.get().value().dump(), R"({"text":"partial"})") << "answered by the program's cancel reply";
  // After the stop, a new generation is refused with the cancel error, and the check that follows
  // shows that the refusal keeps no permit.
  EXPECT_EQ(world.generate(GenerationKind::Whole, "g2").error(), kGenerationCancelled);
  EXPECT_TRUE(try_generation_permit(world.sidecar.state()));
}

TEST(CancelRunning, AnIgnoredCancelKillsTheChildAfterTheWait) {
  GenerationWorld world("hello\nignore_cancel\nserve\n" + std::string(kProgress), SidecarWorld::ClockKind::Manual);
  ASSERT_TRUE(world.sidecar.start());
  auto generation = std::async(std::launch::async, [&] { return world.generate(GenerationKind::Whole, "g1"); });
  ASSERT_TRUE(world.sidecar.wait_for_events("llm-progress", 1));
  // Starting the program has already produced state changes, so the later count is taken relative
  // to this number.
  const std::size_t changes_before = world.sidecar.events("sidecar-state-change").size();
  auto cancel = world.sidecar.cancel(std::string("g1"));
  ASSERT_TRUE(world.sidecar.wait_for_diagnostic("[sidecar] generation cancelled by user"));
  // Both timers must be set before the clock moves. If the cancel wait began after the advance,
  // its 3 seconds would start late and the exact boundary below would be missed.
  world.sidecar.manual_clock().wait_for_timers(2);  // the reply wait and the cancel wait
  // Stops one millisecond short: 2999 ms leave the cancel open, and the final 1 ms completes the
  // 3000 ms after which the program is killed.
  world.sidecar.manual_clock().advance(2999ms);
  EXPECT_EQ(cancel.wait_for(0s), std::future_status::timeout) << "no kill before the wait is over";
  world.sidecar.manual_clock().advance(1ms);
  ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(cancel.get());
  EXPECT_TRUE(try_generation_permit(world.sidecar.state())) << "the cancel answers after the generation ended";
  // The killed program never sent a final reply, so the generation ends with the error for an exit
  // during a request, not with partial text.
  EXPECT_EQ(generation.get().error(), kExitedDuringRequest);
  EXPECT_TRUE(world.sidecar.wait_for_diagnostic("[sidecar] cooperative cancel timed out (3s), falling back to kill"));
  EXPECT_TRUE(world.sidecar.wait_for_diagnostic("[sidecar] state: Running -> Stopped (Cancelled (kill fallback))"));
  std::vector<std::string> order;
  for (const auto& event : world.sidecar.shell().events()) {
    if (event.name == "sidecar-state-change" || event.name == "sidecar-cancel-degraded") order.push_back(event.name);
  }
  // Exactly two events were added, one state change and one degraded notice. With the notice
  // checked as last, the state change must have come first.
  ASSERT_EQ(order.size(), changes_before + 2);
  EXPECT_EQ(order.back(), "sidecar-cancel-degraded");
  EXPECT_EQ(world.sidecar.events("sidecar-state-change").back().dump(),
            R"j({"state":"stopped","previous_state":"running","message":"Cancelled (kill fallback)",)j"
            R"j("can_restart":true,"tokens_per_sec":null})j");
  EXPECT_EQ(world.sidecar.events("sidecar-cancel-degraded").at(0).dump(), R"({"reason":"cooperative_cancel_failed"})");
  EXPECT_EQ(world.sidecar.state().pid.load(), 0u);
  EXPECT_EQ(world.sidecar.run_state(), SidecarRunState::Stopped);
}

TEST(CancelRunning, AStaleSpawnCounterKillsNothing) {
  SidecarWorld world;
  SidecarWorld::script("hello\nserve");
  ASSERT_TRUE(world.start());
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(world.state().process_mutex);
    // Read under the process mutex because the value belongs to the process record, which other
    // threads change.
    generation = world.state().process.generation;
  }
  // One less names an earlier spawn. The fallback must compare it with the current number and
  // return false, so that a late cancel cannot kill a program started after it.
  EXPECT_FALSE(cancel_kill_fallback(world.state(), world.app(), generation - 1));
  EXPECT_NE(world.state().pid.load(), 0u);
  EXPECT_EQ(world.run_state(), SidecarRunState::Running);
  EXPECT_TRUE(world.events("sidecar-cancel-degraded").empty());
}

TEST(CancelRunning, WithNoChildTheSendFailsAndNothingIsKilled) {
  SidecarWorld world;
  SidecarProcessState& state = world.state();
  // The generation is registered but no program was started, so the cancel is decided as one of a
  // running generation and then has no channel to send on.
  auto guard = begin_generation(state, std::string("g1"));
  auto cancel = world.cancel(std::string("g1"));
  ASSERT_TRUE(world.wait_for_diagnostic("[sidecar] failed to send cancel, falling back to kill"));
  // The cancel still answers with success although the send failed, and with no process to kill
  // there is no state change to report.
  EXPECT_TRUE(cancel.get());
  EXPECT_TRUE(world.events("sidecar-state-change").empty());
}


// Takes the lock for each reading, so a test can poll the number while commands on other threads
// add entries.
std::size_t pending_cancel_count(SidecarProcessState& state) {
  std::lock_guard lock(state.registry_mutex);
  return state.generations.pending_cancels.size();
}

// Through the dispatcher: more cancels wait at once than the runtime has threads (2 workers, 16
// blocking), and commands of both pools are still answered meanwhile; the running generation's
// cancel answers after the cancel wait's kill, the others when the main page's load answers them.
TEST(CancelCommand, WaitingCancelsHoldNoPoolThread) {
  GenerationWorld world("hello\nignore_cancel\nserve\n" + std::string(kProgress), SidecarWorld::ClockKind::Manual);
  ASSERT_TRUE(world.sidecar.start());
  auto generation = std::async(std::launch::async, [&] { return world.generate(GenerationKind::Whole, "g1"); });
  ASSERT_TRUE(world.sidecar.wait_for_events("llm-progress", 1));

  std::vector<command::CommandSpec> commands = generation_commands();
  auto echo = [](std::string v) -> command::TextOutcome<std::string> { return v; };
  // The same echo function is registered once for each pool, so a failure shows by name which pool
  // has no free thread.
  commands.push_back(command::make_command("echo", command::Mode::Task, echo, command::Text{"value"}));
  commands.push_back(command::make_command("echo_blocking", command::Mode::TaskBlocking, echo, command::Text{"value"}));
  Dispatcher dispatcher(std::make_shared<const CommandTable>(std::move(commands)), world.sidecar.app());
  testing::FakeShell& shell = world.sidecar.shell();
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  shell.set_handlers(std::move(handlers));

  // The running generation's cancel first: while it runs uncancelled, cancels of other ids do nothing.
  auto running = shell.call("cancel_generation", {{"requestId", "g1"}});
  EXPECT_TRUE(world.sidecar.wait_for_diagnostic("[sidecar] generation cancelled by user"));
  world.sidecar.manual_clock().wait_for_timers(2);  // the reply wait and the cancel wait
  // More than the 2 + 16 = 18 threads together, so if each waiting cancel held a thread, some of
  // these could not even reach the registry.
  constexpr std::size_t kNotStarted = 40;
  std::vector<testing::FakeShell::PendingCall> waiting;
  for (std::size_t i = 0; i < kNotStarted; ++i) {
    waiting.push_back(shell.call("cancel_generation", {{"requestId", "p" + std::to_string(i)}}));
  }
  // The calls return before their entries exist, so the test polls. The bound of 30000 sleeps of
  // at least 1 ms ends the loop after roughly half a minute, and the check below reports the
  // shortfall.
  for (int spins = 0; pending_cancel_count(world.sidecar.state()) < kNotStarted && spins < 30000; ++spins) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pending_cancel_count(world.sidecar.state()), kNotStarted);
  for (const char* name : {"echo", "echo_blocking"}) {
    auto other = shell.call(name, {{"value", name}});
    ASSERT_EQ(other.answer.wait_for(30s), std::future_status::ready) << name << " found no free thread";
    EXPECT_EQ(other.wait().value, name);
  }
  // The echo commands were answered while these cancels were still open, which shows that the
  // threads were free and not merely released by finished cancels.
  EXPECT_EQ(running.answer_count(), 0);
  for (const auto& call : waiting) EXPECT_EQ(call.answer_count(), 0);

  // Completes the cancel wait in one step, so the program is killed and the first cancel can
  // answer. The others are tied to ids that never started and are not affected by this timer.
  world.sidecar.manual_clock().advance(3s);
  ASSERT_TRUE(running.wait().ok);
  EXPECT_EQ(running.wait().value, nullptr);
  EXPECT_EQ(generation.get().error(), kExitedDuringRequest);
  for (const auto& call : waiting) EXPECT_EQ(call.answer_count(), 0) << "their generations have not started";

  // Settles the pending entries directly, without going through a page load, and so answers the 40
  // cancels that are still open.
  reset_generation_queues(world.sidecar.state());
  for (const auto& call : waiting) {
    ASSERT_TRUE(call.wait().ok);
    EXPECT_EQ(call.wait().value, nullptr);
    // An answer count of one also rules out a second answer to the same call.
    EXPECT_EQ(call.answer_count(), 1);
  }
  // The shell belongs to the world and outlives the dispatcher, so the handler is removed before
  // the dispatcher is destroyed.
  shell.set_handlers({});
}

}  // namespace
}  // namespace palisor::sidecar
