// The headless shell's output while an exit is pending, through real pipes: once the output it
// could not write passes its bound, later lines are dropped whole (the log says how many), and an
// exit that is then refused resumes the output as before, in order, with nothing cut.
#include "platform/shell/headless_shell.hpp"

#include "app/shell_services.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::shell {
namespace {

// Only so that a line the shell never writes ends the test instead of hanging it.
constexpr auto kLostOutput = std::chrono::seconds(30);

// Reads whole lines from `fd` until one starts with `prefix` (answered last), or none came.
std::vector<std::string> lines_up_to(int fd, std::string& pending, const std::string& prefix) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + kLostOutput;
  for (;;) {
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (lines.back().starts_with(prefix)) return lines;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no line starting " << prefix << " after " << lines.size() << " lines";
  return lines;
}

TEST(HeadlessEndingOutputTest, AnExitRefusedAfterTheBacklogPassedItsBoundResumesTheOutputInOrder) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const config::AppContext context;
  HeadlessShell shell(in[0], out[1], app::shell_services(context, "/nonexistent/com.palisor.app"));
  std::promise<void> asked;
  std::promise<void> refuse;
  std::mutex mutex;
  std::vector<std::string> warnings;
  ShellHandlers handlers;
  handlers.exit_requested = [&, refused = refuse.get_future().share()](const ExitRequest&) {
    asked.set_value();
    refused.wait();  // the exit stays pending while the test writes
    return false;    // as while a restore runs
  };
  handlers.warn = [&](const std::string& message) {
    std::lock_guard lock(mutex);
    warnings.push_back(message);
  };
  shell.set_handlers(std::move(handlers));
  WindowSpec window;
  window.label = "main";
  ASSERT_TRUE(shell.create_window(window));
  std::thread loop([&] { (void)shell.run_event_loop(); });

  shell.exit(0);
  asked.get_future().wait();
  // Nobody reads: 80 lines of 1 MiB pass the 64 MiB the shell keeps while an exit is pending.
  const std::string filler(1u << 20, 'x');
  for (int i = 0; i < 80; ++i) (void)shell.emit("filler", OrderedJson(std::to_string(i) + ":" + filler));
  refuse.set_value();

  std::string pending;
  const std::vector<std::string> before = lines_up_to(out[0], pending, R"({"exit_refused")");
  (void)shell.emit("after", OrderedJson(nullptr));
  const std::vector<std::string> after = lines_up_to(out[0], pending, R"({"event":"after")");
  ::close(in[1]);
  loop.join();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);

  ASSERT_GE(before.size(), 2u);
  std::size_t fillers = 0;
  for (const std::string& line : before) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << "a line was cut: " << line.substr(0, 80);
    if (!line.starts_with(R"({"event":"filler")")) continue;
    // The fillers kept are the first ones, in order.
    const std::string payload = nlohmann::json::parse(line)["payload"].get<std::string>();
    EXPECT_EQ(payload.substr(0, payload.find(':')), std::to_string(fillers));
    ++fillers;
  }
  EXPECT_GT(fillers, 0u);
  EXPECT_LT(fillers, 80u);
  EXPECT_EQ(before.back(), R"({"exit_refused":true})");
  EXPECT_EQ(after, std::vector<std::string>{R"({"event":"after","payload":null})"});
  std::lock_guard lock(mutex);
  EXPECT_EQ(warnings, std::vector<std::string>{"[shell] the output did not take " + std::to_string(80 - fillers) +
                                               " lines while an exit was pending; they were dropped whole"});
}

}  // namespace
}  // namespace palisor::shell
