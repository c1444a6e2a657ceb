// Figure exports sent together through the headless shell: they take their places in the order
// their calls were read, whatever the number of workers: drawn one at a time in that order, and
// those beyond the waiting list refused at once; a command of the worker pool is answered while
// they wait, even with a single worker.
#include "export/figure_export.hpp"
#include "headless_command_world.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace palisor {
namespace {

using shell::Json;

class FigureExportQueueTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FigureExportQueueTest, ExportsTakeTheirTurnInTheOrderTheyWereReadWhileOtherCommandsAreAnswered) {
  palisor::testing::TempDir temp;
  const std::filesystem::path gate = temp / "gate";
  // The drawing program hands back each figure's text once the gate opens.
  ASSERT_EQ(::setenv("PALISOR_TEST_FIGURE_GATE", gate.c_str(), 1), 0);
  std::filesystem::create_directories(temp / "com.palisor.app");

  exports::FigureExportSetup setup;
  setup.render.child.program = std::string(PALISOR_FIGURE_DRAWING_FIXTURES) + "/waits_for_gate.sh";
  std::vector<command::CommandSpec> commands = exports::figure_export_commands(setup);
  commands.push_back(command::make_command("ping", command::Mode::Task, []() -> command::Answer {
    return OrderedJson("pong");
  }));

  palisor::testing::HeadlessCommandWorld world(temp / "com.palisor.app", std::move(commands),
                                               RuntimeOptions{GetParam(), 1});

  // One drawing and 32 waiting; the last 7 of 40 are refused. Then a command of the worker pool.
  constexpr int kExports = 40;
  constexpr int kTaken = 1 + static_cast<int>(exports::kFigureExportsWaiting);
  for (int call = 1; call <= kExports; ++call) {
    world.send({{"call", call},
                {"window", "main"},
                {"cmd", "export_figure"},
                {"args", {{"svg", "figure " + std::to_string(call)}, {"format", "pdf"}, {"widthPt", 10}, {"heightPt", 10}}}});
  }
  world.send({{"call", kExports + 1}, {"window", "main"}, {"cmd", "ping"}, {"args", Json::object()}});

  // Before the gate opens nothing is drawn: the refusals and the ping are the first answers. (Were
  // the ping held behind the drawings, the gate would open by itself and a drawing come first.)
  std::vector<Json> first;
  for (int i = kTaken; i < kExports + 1; ++i) first.push_back(world.next());
  std::sort(first.begin(), first.end(), [](const Json& a, const Json& b) { return a["reply"] < b["reply"]; });
  for (int call = kTaken + 1; call <= kExports; ++call) {
    EXPECT_EQ(first[call - kTaken - 1],
              (Json{{"reply", call}, {"err", exports::figure_exports_waiting_text(exports::kFigureExportsWaiting)}}));
  }
  EXPECT_EQ(first.back(), (Json{{"reply", kExports + 1}, {"ok", "pong"}}));
  EXPECT_FALSE(std::filesystem::exists(gate));

  std::ofstream(gate).put('\n');
  for (int call = 1; call <= kTaken; ++call) {
    const Json answer = world.next();
    EXPECT_EQ(answer.value("reply", 0), call) << answer.dump().substr(0, 200);
    if (answer.value("reply", 0) != call) break;
    const std::string text = "figure " + std::to_string(call);
    EXPECT_EQ(answer["ok"].get<std::vector<std::uint8_t>>(), std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  ::unsetenv("PALISOR_TEST_FIGURE_GATE");
}

// A drawing that runs long holds no worker: a quick command is answered while it runs, and the
// drawing then ends at its processor-time limit with the refusal that says so.
TEST(FigureExportTimeLimitTest, ALongDrawingEndsAtItsLimitWhileAQuickCommandIsAnswered) {
  palisor::testing::TempDir temp;
  const std::filesystem::path gate = temp / "gate";
  ASSERT_EQ(::setenv("PALISOR_TEST_FIGURE_GATE", gate.c_str(), 1), 0);
  std::filesystem::create_directories(temp / "com.palisor.app");
  exports::FigureExportSetup setup;
  setup.render.child.program = std::string(PALISOR_FIGURE_DRAWING_FIXTURES) + "/waits_for_gate_then_spins.sh";
  setup.render.child.cpu_seconds = 1;
  std::vector<command::CommandSpec> commands = exports::figure_export_commands(setup);
  commands.push_back(command::make_command("ping", command::Mode::Task, []() -> command::Answer {
    return OrderedJson("pong");
  }));
  palisor::testing::HeadlessCommandWorld world(temp / "com.palisor.app", std::move(commands), RuntimeOptions{1, 1});

  world.send({{"call", 1},
              {"window", "main"},
              {"cmd", "export_figure"},
              {"args", {{"svg", "<svg/>"}, {"format", "pdf"}, {"widthPt", 10}, {"heightPt", 10}}}});
  world.send({{"call", 2}, {"window", "main"}, {"cmd", "ping"}, {"args", Json::object()}});
  // The drawing cannot end before the gate opens.
  EXPECT_EQ(world.next(), (Json{{"reply", 2}, {"ok", "pong"}}));
  std::ofstream(gate).put('\n');
  EXPECT_EQ(world.next(),
            (Json{{"reply", 1},
                  {"err",
                   "requested PDF export is 10x10pt and takes longer than drawing a figure may (1 s of processor time, "
                   "120 s in all); nothing was written; reduce the figure size"}}));
  ::unsetenv("PALISOR_TEST_FIGURE_GATE");
}

// A single worker shows that waiting exports hold none; several would reach the queue in any order
// were the place taken on a worker.
INSTANTIATE_TEST_SUITE_P(Workers, FigureExportQueueTest, ::testing::Values(std::size_t{1}, std::size_t{4}));

}  // namespace
}  // namespace palisor
