// SIGTERM and SIGINT (`kill`, Ctrl+C), and a logout's SIGTERM and SIGHUP sent together in either
// order, end the built program `palisor --headless` as its shell's own exit request does, once: the exit line is written, the companion helper gets its grace to
// finish (the stand-in needs a second once its input ends), the process ends within the exit's
// bound, and a start made while the first copy ends opens a window of its own instead of handing
// its launch to the copy that is going. ctest runs it inside run_with_secret_service.sh;
// elsewhere it is skipped.
#include "companion_e2e_world.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramProcess;

std::string whole_file(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The signals sent at once, in their order.
using SentSignals = std::vector<int>;

const char* sent_signal_name(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "another signal";
  }
}

class ExitSignalE2eTest : public testing::CompanionE2eWorld, public ::testing::WithParamInterface<SentSignals> {
 protected:
  void SetUp() override {}

  // A second start of the program in the same folders, its helper's input recorded apart.
  std::unique_ptr<ProgramProcess> second_start() {
    const std::string sim = phone.env();
    return std::make_unique<ProgramProcess>(
        std::vector<std::string>{"--headless"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (temp / "data").string()},
                                           {"XDG_STATE_HOME", (temp / "state").string()},
                                           {"TMPDIR", (temp / "tmp").string()},
                                           {sim.substr(0, sim.find('=')), sim.substr(sim.find('=') + 1)},
                                           {"PALISOR_STAND_IN_LOG", (temp / "second-helper-input.txt").string()}},
        temp / "second.err",
        std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", (temp / "bin" / "palisor").string()});
  }
};

TEST_P(ExitSignalE2eTest, ASignalEndsTheProgramAsAnExitRequestAndTheHelperGetsItsGrace) {
  start_with_helper("slow_end.sh");
  if (IsSkipped() || HasFatalFailure()) return;  // no program to talk to
  ASSERT_EQ(ok_of(call_and_wait("companion_ensure_bridge")), "null");
  // The helper runs once its input has its first line.
  for (int i = 0; i < 1000 && whole_file(helper_input).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(whole_file(helper_input).empty()) << palisor->error_text();

  for (int number : GetParam()) ASSERT_EQ(::kill(palisor->pid(), number), 0) << sent_signal_name(number);
  ASSERT_TRUE(read_until([](const nlohmann::json& line) { return line == nlohmann::json{{"exit", 0}}; }))
      << palisor->error_text();
  // The first copy is still ending (its helper takes a second): this start waits for it and
  // becomes first itself.
  auto next = second_start();
  const auto window = next->next_line(60s);
  ASSERT_TRUE(window) << next->error_text();
  EXPECT_TRUE(window->starts_with(R"({"window_created":"main")")) << *window;

  EXPECT_TRUE(palisor->ended_within(5000ms)) << palisor->error_text();
  // One exit, not the end at once that a repeated signal asks for.
  EXPECT_EQ(palisor->exit_code(), 0);
  EXPECT_TRUE(whole_file(helper_input).ends_with("ended\n")) << whole_file(helper_input);
  const std::string log = whole_file(temp / "state" / "com.palisor.app" / "Palisor.log");
  EXPECT_NE(log.find(std::string("[app] ") + sent_signal_name(GetParam().front()) + " received; ending the program"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("finished after its input closed"), std::string::npos) << log;
  next->finish();
  EXPECT_EQ(next->exit_code(), 0) << next->error_text();
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignalE2eTest,
                         ::testing::Values(SentSignals{SIGTERM}, SentSignals{SIGINT}, SentSignals{SIGTERM, SIGHUP},
                                           SentSignals{SIGHUP, SIGTERM}),
                         [](const ::testing::TestParamInfo<SentSignals>& info) {
                           std::string name;
                           for (int number : info.param) name += sent_signal_name(number);
                           return name;
                         });

}  // namespace
}  // namespace palisor
