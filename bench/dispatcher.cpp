// The dispatcher's cost per call of an at-once command: name lookup, argument reading, the body
// and the answer, for a command of 2 arguments and one of 14. BM_PayloadCopy is the cost of
// building each call's payload, which the other two include.
#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>

#include "null_shell.hpp"

namespace palisor {
namespace {

using namespace command;

using bench::NullShell;

// Carries no data. The "large" command asks for it as its first parameter, so each large call also
// pays for finding managed state, which the small one does not.
struct BenchState {
  static constexpr std::string_view state_name = "BenchState";
};

// The argument readers after each lambda stand in the order of its parameters, and their keys must
// match those of small_payload and large_payload.
std::vector<CommandSpec> bench_commands() {
  std::vector<CommandSpec> list;
  // Answers a value that depends on both arguments: with small_payload, isDemo is true and
  // "student-0001" has 12 characters, so the answer is 12.
  list.push_back(make_command(
      "small", Mode::AtOnce, [](std::string id, bool is_demo) -> Answer { return is_demo ? id.size() : 0u; },
      Text{"id"}, OptionalBoolean{"isDemo"}));
  list.push_back(make_command(
      "large", Mode::AtOnce,
      [](std::shared_ptr<BenchState>, std::string id, std::string student_id, std::string name, std::string date,
         std::optional<std::int64_t> duration, std::optional<double> observation, std::optional<std::string> phase,
         std::optional<std::string> notes, std::optional<Json> entries, bool peer, std::optional<std::int64_t> every,
         std::optional<std::vector<std::string>> tags, std::optional<std::uint32_t> count, bool is_demo) -> Answer {
        // Every payload argument feeds the sum, so none is read for nothing. For large_payload the
        // four texts give 12 + 12 + 11 + 10 = 45, the seven values from duration to every add 7,
        // the tags 3, count 1 and the false is_demo 0: 56.
        return id.size() + student_id.size() + name.size() + date.size() + (duration ? 1 : 0) + (observation ? 1 : 0) +
               (phase ? 1 : 0) + (notes ? 1 : 0) + (entries ? 1 : 0) + (peer ? 1 : 0) + (every ? 1 : 0) +
               (tags ? tags->size() : 0) + (count ? 1 : 0) + (is_demo ? 1 : 0);
      },
      State<BenchState>{}, Text{"id"}, Text{"studentId"}, Text{"studentName"}, Text{"date"},
      OptionalInteger<std::int64_t>{"duration"}, OptionalNumber<double>{"observationDuration"},
      OptionalText{"phase"}, OptionalText{"sessionNotes"}, OptionalJsonValue{"logEntries"},
      OptionalBoolean{"peerEnabled"}, OptionalInteger<std::int64_t>{"peerEveryN"}, OptionalTextList{"abcTags"},
      OptionalInteger<std::uint32_t>{"intervalCount"}, OptionalBoolean{"isDemo"}));
  return list;
}

Json small_payload() { return Json{{"id", "student-0001"}, {"isDemo", true}}; }

// Supplies all 14 keys the large command reads, so no optional argument takes the shorter path of
// an absent value.
Json large_payload() {
  return Json{{"id", "session-0001"},
              {"studentId", "student-0001"},
              {"studentName", "Sam Example"},
              {"date", "2025-01-31"},
              {"duration", 1800},
              {"observationDuration", 1795.5},
              {"phase", "baseline"},
              {"sessionNotes", "Calm start, two prompts after recess."},
              {"logEntries", Json::array({{{"t", 12}, {"b", "out of seat"}}, {{"t", 80}, {"b", "call out"}}})},
              {"peerEnabled", true},
              {"peerEveryN", 3},
              {"abcTags", Json::array({"transition", "demand", "peer attention"})},
              {"intervalCount", 30},
              {"isDemo", false}};
}

// Members are initialized in the order they are declared, so dispatcher_ must stay last: its
// AppHandle is built from registry_ and runtime_, and runtime_ from clock_.
class Fixture {
 public:
  Fixture()
      : runtime_(std::make_shared<Runtime>(clock_, RuntimeOptions{1, 1})),
        registry_(std::make_shared<StateRegistry>()),
        dispatcher_(std::make_shared<const CommandTable>(bench_commands()),
                    AppHandle(registry_, std::make_shared<NullShell>(), runtime_,
                              std::make_shared<const config::AppContext>())) {
    // The AppHandle shares this registry, so state added after the dispatcher is built can still
    // be found, as long as it is there before the first large call.
    registry_->manage(std::make_shared<BenchState>());
  }

  // One call of `command` with a copy of `payload`; answers whether it succeeded.
  bool call(const std::string& command, const Json& payload) {
    // Stays false if no reply comes.
    bool ok = false;
    shell::IpcCall call;
    call.command = command;
    call.payload = payload;
    call.window = "main";
    // The reply writes to a local of this function, so call() suits only commands that answer
    // before invoke_handler returns, as the at-once ones here do.
    call.reply = [&ok](shell::CallAnswer answer) { ok = answer.ok; };
    dispatcher_.invoke_handler(std::move(call));
    return ok;
  }

 private:
  clock::ManualClock clock_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<StateRegistry> registry_;
  Dispatcher dispatcher_;
};

// The fixture is built and one trial call made before the loop, so neither is timed and a failing
// command is reported as an error instead of as a fast result. Answers inside the loop are not
// checked.
void run_calls(benchmark::State& state, const std::string& command, const Json& payload) {
  Fixture fixture;
  if (!fixture.call(command, payload)) {
    state.SkipWithError("the benchmark command failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fixture.call(command, payload));
}

void BM_SmallCall(benchmark::State& state) { run_calls(state, "small", small_payload()); }
void BM_LargeCall(benchmark::State& state) { run_calls(state, "large", large_payload()); }

void BM_PayloadCopy(benchmark::State& state) {
  const Json small = small_payload();
  const Json large = large_payload();
  // Both payloads exist before the loop, and the reference only picks one: 0 takes the small, any
  // other argument the large. The loop then times the copy into the call, the reply's setup and
  // the call's destruction.
  const Json& payload = state.range(0) == 0 ? small : large;
  for (auto _ : state) {
    shell::IpcCall call;
    call.command = "x";
    call.payload = payload;
    call.reply = [](shell::CallAnswer) {};
    benchmark::DoNotOptimize(call);
  }
}

BENCHMARK(BM_SmallCall);
BENCHMARK(BM_LargeCall);
BENCHMARK(BM_PayloadCopy)->Arg(0)->Arg(1);

}  // namespace
}  // namespace palisor
