// Figure exports sent together through the headless shell: they take their places in the order
// their calls were read, whatever the number of workers: drawn one at a time in that order, and
// those beyond the waiting list refused at once; a command of the worker pool is answered while
// they wait, even with a single worker; the program's stop refuses those still waiting.
#include "core/dispatcher.hpp"
#include "export/figure_export.hpp"
#include "headless_command_world.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace palisor {
namespace {

using shell::Json;

// The export command with a stand-in drawing program of tests/fixtures/figure_drawing that waits
// for the gate file, and "ping", a command of the worker pool, in a headless shell.
class GatedExports {
 public:
  GatedExports(const std::string& fixture, std::size_t workers, std::uint32_t cpu_seconds = 0) {
    // The drawing program waits until the gate file exists.
    EXPECT_EQ(::setenv("PALISOR_TEST_FIGURE_GATE", gate().c_str(), 1), 0);
    std::filesystem::create_directories(temp_ / "com.palisor.app");
    exports::FigureExportSetup setup;
    setup.render.child.program = std::string(PALISOR_FIGURE_DRAWING_FIXTURES) + "/" + fixture;
    if (cpu_seconds != 0) setup.render.child.cpu_seconds = cpu_seconds;
    std::vector<command::CommandSpec> commands = exports::figure_export_commands(setup);
    commands.push_back(command::make_command("ping", command::Mode::Task, []() -> command::Answer {
      return OrderedJson("pong");
    }));
    world_ = std::make_unique<palisor::testing::HeadlessCommandWorld>(temp_ / "com.palisor.app", std::move(commands),
                                                                      RuntimeOptions{workers, 1});
  }
  ~GatedExports() { ::unsetenv("PALISOR_TEST_FIGURE_GATE"); }

  std::filesystem::path gate() const { return temp_ / "gate"; }
  void open_gate() const { std::ofstream(gate()).put('\n'); }
  palisor::testing::HeadlessCommandWorld& world() const { return *world_; }

  // Sends export `call` of a PDF whose SVG text is `svg`.
  void send_export(int call, const std::string& svg) const {
    world_->send({{"call", call},
                  {"window", "main"},
                  {"cmd", "export_figure"},
                  {"args", {{"svg", svg}, {"format", "pdf"}, {"widthPt", 10}, {"heightPt", 10}}}});
  }
  void send_ping(int call) const {
    world_->send({{"call", call}, {"window", "main"}, {"cmd", "ping"}, {"args", Json::object()}});
  }
  // The next answer of export `call` as its stand-in hands it back: the figure's text.
  void expect_drawn(int call, const std::string& svg) const {
    const Json answer = world_->next();
    EXPECT_EQ(answer.value("reply", 0), call) << answer.dump().substr(0, 200);
    EXPECT_EQ(answer["ok"].get<std::vector<std::uint8_t>>(), std::vector<std::uint8_t>(svg.begin(), svg.end()))
        << answer.dump().substr(0, 200);
  }

 private:
  palisor::testing::TempDir temp_;
  std::unique_ptr<palisor::testing::HeadlessCommandWorld> world_;
};

std::string figure(int call) { return "figure " + std::to_string(call); }

class FigureExportQueueTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FigureExportQueueTest, ExportsTakeTheirTurnInTheOrderTheyWereReadWhileOtherCommandsAreAnswered) {
  GatedExports exports("waits_for_gate.sh", GetParam());
  // One drawing and 32 waiting; the last 7 of 40 are refused. Then a command of the worker pool.
  constexpr int kExports = 40;
  constexpr int kTaken = 1 + static_cast<int>(exports::kFigureExportsWaiting);
  for (int call = 1; call <= kExports; ++call) exports.send_export(call, figure(call));
  exports.send_ping(kExports + 1);

  // Before the gate opens nothing is drawn: the refusals and the ping are the first answers. (Were
  // the ping held behind the drawings, the gate would open by itself and a drawing come first.)
  std::vector<Json> first;
  for (int i = kTaken; i < kExports + 1; ++i) first.push_back(exports.world().next());
  std::sort(first.begin(), first.end(), [](const Json& a, const Json& b) { return a["reply"] < b["reply"]; });
  for (int call = kTaken + 1; call <= kExports; ++call) {
    EXPECT_EQ(first[call - kTaken - 1],
              (Json{{"reply", call}, {"err", exports::figure_exports_waiting_text(exports::kFigureExportsWaiting)}}));
  }
  EXPECT_EQ(first.back(), (Json{{"reply", kExports + 1}, {"ok", "pong"}}));
  EXPECT_FALSE(std::filesystem::exists(exports.gate()));

  exports.open_gate();
  for (int call = 1; call <= kTaken; ++call) exports.expect_drawn(call, figure(call));
}

// The program's stop answers every export waiting then, and every later one, in its own words,
// while the one being drawn goes on to its answer.
TEST(FigureExportStopTest, TheStopRefusesTheExportsWaitingAndLaterOnes) {
  GatedExports exports("waits_for_gate.sh", 1);
  for (int call = 1; call <= 3; ++call) exports.send_export(call, figure(call));
  // The ping's answer says the three have taken their places: the calls are read in order.
  exports.send_ping(4);
  EXPECT_EQ(exports.world().next(), (Json{{"reply", 4}, {"ok", "pong"}}));
  exports.world().runtime().request_stop();
  exports.send_export(5, figure(5));
  const std::string stopped = stopping_command_text("export_figure");
  std::vector<Json> refused = {exports.world().next(), exports.world().next(), exports.world().next()};
  std::sort(refused.begin(), refused.end(), [](const Json& a, const Json& b) { return a["reply"] < b["reply"]; });
  EXPECT_EQ(refused, (std::vector<Json>{Json{{"reply", 2}, {"err", stopped}}, Json{{"reply", 3}, {"err", stopped}},
                                        Json{{"reply", 5}, {"err", stopped}}}));
  EXPECT_FALSE(std::filesystem::exists(exports.gate()));
  exports.open_gate();
  exports.expect_drawn(1, figure(1));
}

// A drawing that runs long holds no worker: a quick command is answered while it runs, and the
// drawing then ends at its processor-time limit with the refusal that says so.
TEST(FigureExportTimeLimitTest, ALongDrawingEndsAtItsLimitWhileAQuickCommandIsAnswered) {
  GatedExports exports("waits_for_gate_then_spins.sh", 1, 1);
  exports.send_export(1, "<svg/>");
  exports.send_ping(2);
  // The drawing cannot end before the gate opens.
  EXPECT_EQ(exports.world().next(), (Json{{"reply", 2}, {"ok", "pong"}}));
  exports.open_gate();
  EXPECT_EQ(exports.world().next(),
            (Json{{"reply", 1},
                  {"err",
                   "requested PDF export is 10x10pt and takes longer than drawing a figure may (1 s of processor time, "
                   "120 s in all); nothing was written; reduce the figure size"}}));
}

// A single worker shows that waiting exports hold none; several would reach the queue in any order
// were the place taken on a worker.
INSTANTIATE_TEST_SUITE_P(Workers, FigureExportQueueTest, ::testing::Values(std::size_t{1}, std::size_t{4}));

}  // namespace
}  // namespace palisor
