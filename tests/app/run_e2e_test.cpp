// The built program `palisor --headless` as a child process: a session of calls ends cleanly at
// the end of its input and leaves its log file; a start without --headless and a start whose log
// folder cannot be made end with their exit codes and texts.
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace palisor {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::vector<std::string> out_lines;
  std::string err;
};

fs::path program_path() {
  const char* tests_dir = std::getenv("PALISOR_TEST_BIN_DIR");
  if (tests_dir == nullptr) return {};
  return fs::path(tests_dir).parent_path() / "desktop" / "palisor";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts the program with `args` and the environment changed by `env`, writes `input` to its
// standard input, closes it, and collects both output streams until the program ends.
Outcome run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  const std::string path = program_path().string();
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << path;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }

  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  std::string out_text, err_text;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      } else {
        (i == 0 ? out_text : err_text).append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out_lines = split_lines(out_text);
  outcome.err = err_text;
  return outcome;
}

class RunE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    fs::create_directories(temp / "data");
    fs::create_directories(temp / "state");
  }

  testing::TempDir temp;
};

TEST_F(RunE2eTest, HeadlessSessionEndsCleanlyAtEndOfInputAndLeavesItsLog) {
  const std::string input =
      R"({"call": 1, "window": "main", "cmd": "GET_STUDENT", "args": {"id": "s1"}})" "\n"
      R"({"call": 2, "window": "main", "cmd": "begin_serving_request", "args": {"task": "digest", "model": "m"}})" "\n"
      R"({"page_load": "main", "phase": "started"})" "\n"
      R"({"call": 3, "window": "main", "cmd": "end_serving_request", "args": {"id": "0"}})" "\n";
  // No Secret Service is reachable on this bus address, so the start ends in the recovery window
  // (the key store fails); the calls are answered all the same.
  const Outcome outcome = run_program({"--headless"},
                                      {{"XDG_DATA_HOME", (temp / "data").string()},
                                       {"XDG_STATE_HOME", (temp / "state").string()},
                                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                                      input);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out_lines,
            (std::vector<std::string>{
                R"({"window_created":"recovery","page":"recovery.html","title":"Palisor","width":560.0,"height":440.0,)"
                R"("min_width":null,"min_height":null,"resizable":false,"centered":true})",
                R"({"reply":1,"err":"command GET_STUDENT not found"})",
                R"({"reply":2,"err":{"code":"ai_generation_unavailable","message":"AI is not ready to generate yet."}})",
                R"({"reply":3,"ok":null})",
                R"({"exit":0})",
            }));

  const fs::path log = temp / "state" / "com.palisor.app" / "Palisor.log";
  ASSERT_TRUE(fs::exists(log));
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_THAT(first, ::testing::ContainsRegex(
                         R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[palisor_lib[^]]*\]\[INFO\] )"));
}

TEST_F(RunE2eTest, StartsThatCannotRunEndWithTheirExitCodes) {
  const Outcome no_shell = run_program({}, {{"XDG_STATE_HOME", (temp / "state").string()}}, "");
  EXPECT_EQ(no_shell.exit_code, 2);
  EXPECT_THAT(no_shell.err, ::testing::HasSubstr("--headless"));
  EXPECT_TRUE(no_shell.out_lines.empty());
  EXPECT_TRUE(fs::is_empty(temp / "state"));

  // A file where the log folder must be: the log sink cannot start, so the application fails.
  std::ofstream(temp / "blocker") << "x";
  const Outcome no_log = run_program(
      {"--headless"}, {{"XDG_DATA_HOME", (temp / "data").string()}, {"XDG_STATE_HOME", (temp / "blocker").string()}},
      "");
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
