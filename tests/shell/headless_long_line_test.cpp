// The headless shell after a very long line, through real pipes and the program's dispatcher: the
// call sent right after a 63 MiB line's answer is answered at once, not after the line's parsed
// values have been freed and their memory trimmed (seconds for tens of millions of values).
#include "platform/shell/headless_shell.hpp"
#include "platform/shell/line_json_parser.hpp"

#include "app/shell_services.hpp"
#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace palisor::shell {
namespace {

using LongLineClock = std::chrono::steady_clock;

bool write_whole(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads output lines until one starts with `prefix`; answers when it arrived (no later than
// `bound` from now, else the epoch).
LongLineClock::time_point arrival_of(int fd, std::string& pending, const std::string& prefix,
                                     std::chrono::seconds bound) {
  const auto deadline = LongLineClock::now() + bound;
  char chunk[65536];
  for (;;) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (pending.compare(0, prefix.size(), prefix) == 0) {
        pending.erase(0, end + 1);
        return LongLineClock::now();
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - LongLineClock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return {};
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

// The line of 63 MiB of empty objects as the arguments of an at-once command.
std::string empty_objects_call() {
  std::string text = R"({"call":1,"window":"main","cmd":"sink","args":[)";
  text.reserve(63u << 20);
  while (text.size() < (63u << 20) - 64) text += "{},";
  text.back() = ']';
  return text + "}\n";
}

// How long this thread takes to free the values of `line` and give their memory back: what the
// loop would spend on them if it did that itself.
std::chrono::duration<double> time_to_free(const std::string& line) {
  nlohmann::json value;
  EXPECT_TRUE(parse_line_json(line, 128, value));
  const auto began = LongLineClock::now();
  value = nullptr;
  ::malloc_trim(0);
  return LongLineClock::now() - began;
}

// A client that sends its next call as soon as it has read the answer to a 63 MiB line gets that
// answer at once: the loop neither frees the line's tens of millions of values nor trims after
// them while the call waits. The time is judged against what freeing the same values takes on
// this machine now (about 1 s idle, 5 s loaded), so a slow machine moves both.
TEST(HeadlessLongLineTest, TheCallAfterA63MiBLineIsAnsweredAtOnce) {
  const std::string line = empty_objects_call();
  const auto freeing = time_to_free(line);

  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto shell = std::make_shared<HeadlessShell>(in[0], out[1], ShellServices{.base64 = app::core_base64_codec()});
  clock::ManualClock clock;
  auto runtime = std::make_shared<Runtime>(clock, RuntimeOptions{1, 1});
  std::vector<command::CommandSpec> commands;
  commands.push_back(command::make_command("sink", command::Mode::AtOnce, []() -> command::Answer { return nullptr; }));
  Dispatcher dispatcher(std::make_shared<const CommandTable>(std::move(commands)),
                        AppHandle(std::make_shared<StateRegistry>(), shell, runtime,
                                  std::make_shared<const config::AppContext>()));
  ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  shell->set_handlers(std::move(handlers));
  WindowSpec window;
  window.label = "main";
  ASSERT_TRUE(shell->create_window(window));
  std::thread loop([&] { shell->run_event_loop(); });

  std::thread writer([&] { EXPECT_TRUE(write_whole(in[1], line)); });
  std::string pending;
  const auto bound = std::chrono::seconds(300);  // only so that a lost answer ends the test
  const auto first = arrival_of(out[0], pending, R"({"reply":1,"ok":null})", bound);
  writer.join();
  EXPECT_TRUE(write_whole(in[1], R"({"call":2,"window":"main","cmd":"sink"})" "\n"));
  const auto second = arrival_of(out[0], pending, R"({"reply":2,"ok":null})", bound);
  ASSERT_NE(first, LongLineClock::time_point{});
  ASSERT_NE(second, LongLineClock::time_point{});
  const std::chrono::duration<double> gap = second - first;
  EXPECT_LT(gap, std::chrono::seconds(1)) << gap.count() << " s between the two answers";
  EXPECT_LT(gap, freeing / 4) << gap.count() << " s between the two answers; freeing the line takes "
                              << freeing.count() << " s";

  ::close(in[1]);
  loop.join();
  runtime->shutdown();
  shell->set_handlers({});  // the dispatcher's handle holds the shell
  shell.reset();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace palisor::shell
