// Figure exports sent together through the headless shell: they are drawn one at a time in the
// order they came, those beyond the waiting list are refused at once, and a command of the worker
// pool is answered while they wait, though the runtime has a single worker.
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

TEST(FigureExportQueueTest, ExportsTakeTheirTurnInOrderWhileOtherCommandsAreAnswered) {
  palisor::testing::TempDir temp;
  const std::filesystem::path gate = temp / "gate";
  // The drawing program hands back each figure's text once the gate opens.
  ASSERT_EQ(::setenv("PALISOR_TEST_FIGURE_GATE", gate.c_str(), 1), 0);
  std::filesystem::create_directories(temp / "com.palisor.app");

  exports::FigureExportSetup setup;
  setup.render.child.program = std::string(PALISOR_FIGURE_DRAWING_FIXTURES) + "/waits_for_gate.sh";
  setup.waiting_limit = 7;
  std::vector<command::CommandSpec> commands = exports::figure_export_commands(setup);
  commands.push_back(command::make_command("ping", command::Mode::Task, []() -> command::Answer {
    return OrderedJson("pong");
  }));

  palisor::testing::HeadlessCommandWorld world(temp / "com.palisor.app", std::move(commands), RuntimeOptions{1, 1});

  // One drawing, seven waiting, the ninth refused; then a command of the worker pool.
  for (int call = 1; call <= 9; ++call) {
    world.send({{"call", call},
                {"window", "main"},
                {"cmd", "export_figure"},
                {"args", {{"svg", "figure " + std::to_string(call)}, {"format", "pdf"}, {"widthPt", 10}, {"heightPt", 10}}}});
  }
  world.send({{"call", 10}, {"window", "main"}, {"cmd", "ping"}, {"args", Json::object()}});

  // Before the gate opens nothing is drawn: the refusal and the ping are the first answers. (Were
  // the ping held behind the drawings, the gate would open by itself and a drawing come first.)
  std::vector<Json> first = {world.next(), world.next()};
  std::sort(first.begin(), first.end(), [](const Json& a, const Json& b) { return a["reply"] < b["reply"]; });
  EXPECT_EQ(first[0], (Json{{"reply", 9}, {"err", exports::figure_exports_waiting_text(7)}}));
  EXPECT_EQ(first[1], (Json{{"reply", 10}, {"ok", "pong"}}));
  EXPECT_FALSE(std::filesystem::exists(gate));

  std::ofstream(gate).put('\n');
  for (int call = 1; call <= 8; ++call) {
    const Json answer = world.next();
    EXPECT_EQ(answer.value("reply", 0), call) << answer.dump().substr(0, 200);
    if (answer.value("reply", 0) != call) break;
    const std::string text = "figure " + std::to_string(call);
    EXPECT_EQ(answer["ok"].get<std::vector<std::uint8_t>>(), std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  ::unsetenv("PALISOR_TEST_FIGURE_GATE");
}

}  // namespace
}  // namespace palisor
