// The built program `palisor --headless` as a child process: a session of calls ends cleanly at
// the end of its input and leaves its log file, also with a cancel open that no generation can
// take; a start without --headless and a start whose log folder cannot be made end with their
// exit codes and texts.
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::vector<std::string> out_lines;
  std::string err;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the program with `args` and the environment changed by `env`, feeds it `input` and collects
// both output streams until it ends.
Outcome run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& input, const stdfs::path& stderr_file) {
  testing::ProgramProcess program(args, env, stderr_file);
  for (const auto& line : input) program.send(line);
  Outcome outcome;
  outcome.out_lines = program.finish();
  outcome.exit_code = program.exit_code();
  outcome.err = program.error_text();
  return outcome;
}

class RunE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    stdfs::create_directories(temp / "data");
    stdfs::create_directories(temp / "state");
  }

  testing::TempDir temp;
};

TEST_F(RunE2eTest, HeadlessSessionEndsCleanlyAtEndOfInputAndLeavesItsLog) {
  const std::vector<std::string> input = {
      R"({"call": 1, "window": "recovery", "cmd": "GET_STUDENT", "args": {"id": "s1"}})",
      R"({"call": 2, "window": "recovery", "cmd": "begin_serving_request", "args": {"task": "digest", "model": "m"}})",
      R"({"page_load": "main", "phase": "started"})",
      R"({"call": 3, "window": "recovery", "cmd": "end_serving_request", "args": {"id": "0"}})",
      // No "main" window was opened: its calls do not run.
      R"({"call": 4, "window": "main", "cmd": "end_serving_request", "args": {"id": "0"}})",
  };
  // No Secret Service is reachable on this bus address, so the start ends in the recovery window
  // (the key store fails); the calls are answered all the same.
  const Outcome outcome = run_program({"--headless"},
                                      {{"XDG_DATA_HOME", (temp / "data").string()},
                                       {"XDG_STATE_HOME", (temp / "state").string()},
                                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                                      input, temp / "session.err");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out_lines,
            (std::vector<std::string>{
                R"({"window_created":"recovery","page":"recovery.html","title":"Palisor","width":560.0,"height":440.0,)"
                R"("min_width":null,"min_height":null,"resizable":false,"centered":true})",
                R"({"reply":1,"err":"command GET_STUDENT not found"})",
                R"({"reply":2,"err":"Unknown model: m"})",
                R"({"reply":3,"ok":null})",
                R"({"error":"call: no open window has that label","call":4})",
                R"({"exit":0})",
            }));

  const stdfs::path log = temp / "state" / "com.palisor.app" / "Palisor.log";
  ASSERT_TRUE(stdfs::exists(log));
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_THAT(first, ::testing::ContainsRegex(
                         R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[palisor_lib[^]]*\]\[INFO\] )"));
}

TEST_F(RunE2eTest, AtTheEndOfInputACancelThatNoGenerationCanTakeIsAnsweredAndTheProgramEnds) {
  testing::ProgramProcess program({"--headless"},
                                  {{"XDG_DATA_HOME", (temp / "data").string()},
                                   {"XDG_STATE_HOME", (temp / "state").string()},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                                  temp / "cancel.err");
  // A program that does not end is killed after a bounded wait, which fails the test.
  std::mutex ended_mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock lock(ended_mutex);
    if (!ended_changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended; })) ::kill(program.pid(), SIGKILL);
  });
  program.send(R"({"call": 1, "window": "recovery", "cmd": "cancel_generation", "args": {"requestId": "never"}})");
  program.send(R"({"call": 2, "window": "recovery", "cmd": "begin_serving_request", "args": {"task": "digest", "model": "m"}})");
  const std::vector<std::string> lines = program.finish();
  {
    std::lock_guard lock(ended_mutex);
    ended = true;
  }
  ended_changed.notify_all();
  watchdog.join();
  EXPECT_EQ(program.exit_code(), 0) << program.error_text();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"window_created":"recovery")"));
  EXPECT_EQ(lines[1], R"({"reply":2,"err":"Unknown model: m"})");
  EXPECT_EQ(lines[2], R"({"reply":1,"err":"command cancel_generation ended without an answer"})");
  EXPECT_EQ(lines[3], R"({"exit":0})");
}

TEST_F(RunE2eTest, StartsThatCannotRunEndWithTheirExitCodes) {
  // No display to open the desktop window on.
  const Outcome no_shell = run_program(
      {}, {{"XDG_STATE_HOME", (temp / "state").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {},
      temp / "no-shell.err");
  EXPECT_EQ(no_shell.exit_code, 2);
  EXPECT_THAT(no_shell.err, ::testing::HasSubstr("--headless"));
  EXPECT_TRUE(no_shell.out_lines.empty());
  EXPECT_TRUE(stdfs::is_empty(temp / "state"));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--headless", "--verbose"},
                                               std::vector<std::string>{"-h"}}) {
    const Outcome unknown =
        run_program(args, {{"XDG_STATE_HOME", (temp / "state").string()}}, {}, temp / (args.back() + ".err"));
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err, "usage: palisor [--headless]\n");
    EXPECT_TRUE(unknown.out_lines.empty());
  }
  EXPECT_TRUE(stdfs::is_empty(temp / "state"));

  const Outcome help = run_program({"--help"}, {{"XDG_STATE_HOME", (temp / "state").string()}}, {}, temp / "help.err");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out_lines, ::testing::Contains(::testing::HasSubstr("docs/commands.md")));
  EXPECT_THAT(help.out_lines, ::testing::Contains(::testing::HasSubstr("docs/headless-protocol.md")));
  EXPECT_TRUE(stdfs::is_empty(temp / "state"));

  // A file where the log folder must be: the log sink cannot start, so the application fails.
  std::ofstream(temp / "blocker") << "x";
  const Outcome no_log = run_program(
      {"--headless"}, {{"XDG_DATA_HOME", (temp / "data").string()}, {"XDG_STATE_HOME", (temp / "blocker").string()}},
      {}, temp / "no-log.err");
  EXPECT_EQ(no_log.exit_code, 1);
  const auto err_lines = split_lines(no_log.err);
  ASSERT_EQ(err_lines.size(), 2u) << no_log.err;
  EXPECT_THAT(err_lines[0], ::testing::StartsWith("[palisor] app failed to start: "));
  EXPECT_EQ(err_lines[1],
            "[palisor] if the error mentions logging or a log directory, check write permissions on the OS app-log dir");
  ASSERT_EQ(no_log.out_lines.size(), 1u);
  const auto box = nlohmann::json::parse(no_log.out_lines[0]);
  EXPECT_EQ(box["message_box"]["title"], "Palisor couldn't start");
  const std::string text = box["message_box"]["text"];
  EXPECT_EQ(text.substr(0, text.find("\n\n")), err_lines[0].substr(std::string("[palisor] app failed to start: ").size()));
  EXPECT_THAT(text, ::testing::HasSubstr("\n\nEmail "));
  EXPECT_THAT(text, ::testing::EndsWith("Support will explain what to send if more information is needed."));
}

}  // namespace
}  // namespace palisor
