// The headless shell with calls open that only a later line can end (a cancel of a generation no
// call has started, a title menu's popup), through real pipes: they hold none of the open calls'
// room, so the lines after them are still read and acted on, up to the line that ends them and the
// end of the input; and the shell keeps only so many of them aside.
#include "platform/shell/headless_shell.hpp"

#include "app/shell_services.hpp"
#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "menu/title_menu.hpp"
#include "platform/clock/manual_clock.hpp"
#include "sidecar/generation_admission.hpp"
#include "sidecar/generation_commands.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "startup/title_menus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::shell {
namespace {

using ::testing::UnorderedElementsAreArray;

constexpr std::size_t kLineBound = 64u << 20;
// Only so that a line the shell never writes ends the test instead of hanging it.
constexpr auto kLostLine = std::chrono::seconds(60);

// A call line of exactly `bytes` bytes (its line feed not counted), padded in `args`.
std::string padded_call(int id, const std::string& command, std::size_t bytes) {
  const std::string head = R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + command + R"(","args":")";
  std::string line = head;
  line.append(bytes - head.size() - 2, 'x');
  return line + "\"}";
}

std::string call_line(int id, const std::string& command, const std::string& args = "{}") {
  return R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + command + R"(","args":)" + args + "}";
}

// The shell's pipes, its loop on a thread, and a writer thread that sends lines in order (a line
// the shell does not read yet holds up the writer, never the test).
class PipedShell {
 public:
  explicit PipedShell(ShellServices services) {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe");
    shell_ = std::make_shared<HeadlessShell>(in_[0], out_[1], std::move(services));
  }

  ~PipedShell() {
    stop();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  HeadlessShell& shell() { return *shell_; }
  std::shared_ptr<HeadlessShell> shared() const { return shell_; }

  void start() {
    WindowSpec window;
    window.label = "main";
    ASSERT_TRUE(shell_->create_window(window));
    loop_ = std::thread([this] { code_ = shell_->run_event_loop(); });
    writer_ = std::thread([this] { write_all(); });
    const std::optional<std::string> created = next();
    ASSERT_TRUE(created && created->starts_with(R"({"window_created":"main")")) << created.value_or("(none)");
  }

  void send(std::string line) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(line) + "\n");
    }
    changed_.notify_one();
  }

  // The input ends once the lines sent before are written.
  void close_input() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_one();
  }

  // The next output line, or nothing when none came within kLostLine.
  std::optional<std::string> next() {
    const auto deadline = std::chrono::steady_clock::now() + kLostLine;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The lines up to and with the exit line. When it does not come, the shell is told to exit,
  // so the test ends and fails.
  std::vector<std::string> lines_to_exit() {
    std::vector<std::string> lines;
    for (std::optional<std::string> line = next(); line; line = next()) {
      lines.push_back(*line);
      if (line->starts_with(R"({"exit":)")) return lines;
    }
    ADD_FAILURE() << "no exit line after " << lines.size() << " lines; the shell is stopped";
    shell_->exit(0);
    return lines;
  }

  int exit_code() {
    stop();
    return code_;
  }

 private:
  void write_all() {
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || closing_ || stopping_; });
        if (stopping_) return;
        if (queue_.empty()) {
          ::close(in_[1]);
          in_[1] = -1;
          return;
        }
        text = std::move(queue_.front());
        queue_.pop_front();
      }
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(in_[1], text.data() + done, text.size() - done);
        if (n <= 0) return;  // the shell's end is closed: it read no more
        done += static_cast<std::size_t>(n);
      }
    }
  }

  void stop() {
    if (loop_.joinable()) loop_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (writer_.joinable()) {
      ::close(in_[0]);  // a write the shell never read fails now
      in_[0] = -1;
      writer_.join();
    }
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::shared_ptr<HeadlessShell> shell_;
  std::thread loop_;
  std::thread writer_;
  int code_ = -1;
  std::string pending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool closing_ = false;           // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
};

// The program's own cancel_generation and show_title_menu behind the shell, and an at-once
// command `sink`; a page load reaches the generation queues as in the program.
class WaitingCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<StateRegistry>();
    registry->manage(std::make_shared<SidecarProcessState>());
    MenuFacility& menus = piped.shell().menus();
    auto file = menus.create_submenu("menu.file", "File", true, {});
    ASSERT_TRUE(file);
    auto menu = menus.create_app_menu({*file});
    ASSERT_TRUE(menu);
    registry->manage(std::make_shared<startup::TitleMenus>(startup::TitleMenus{*menu}));

    std::vector<command::CommandSpec> commands = sidecar::generation_commands();
    for (command::CommandSpec& spec : menu::title_menu_commands()) commands.push_back(std::move(spec));
    commands.push_back(command::make_command("sink", command::Mode::AtOnce, []() -> command::Answer { return nullptr; }));
    // On the one worker, after the tasks queued before it: its answer says they have run.
    commands.push_back(command::make_command("task_sink", command::Mode::Task, []() -> command::Answer { return nullptr; }));
    dispatcher.emplace(std::make_shared<const CommandTable>(std::move(commands)),
                       AppHandle(registry, piped.shared(), runtime, std::make_shared<const config::AppContext>()));
    ShellHandlers handlers;
    handlers.invoke = dispatcher->handler();
    handlers.page_load = [registry](const std::string& window, PageLoadPhase phase) {
      sidecar::reset_generation_queues_on_load(*registry, window, phase);
    };
    piped.shell().set_handlers(std::move(handlers));
    piped.start();
  }

  void TearDown() override {
    EXPECT_EQ(piped.exit_code(), 0);
    runtime->shutdown();
    piped.shell().set_handlers({});  // the dispatcher's handle holds the shell
  }

  PipedShell piped{ShellServices{.base64 = app::core_base64_codec()}};
  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock, RuntimeOptions{1, 1});
  std::optional<Dispatcher> dispatcher;
};

constexpr const char* kPopupLine = R"({"popup":{"window":"main","menu":"menu.file","x":1,"y":2}})";
constexpr const char* kTitleMenuArgs = R"({"name":"file","x":1,"y":2})";

// A cancel waiting for its generation and a popup waiting for its close, then a call line of all
// but one byte of the line bound: it is taken at once, and the lines after it (the popup's close,
// the page load that refuses the cancel, the end of the input) still reach the shell.
TEST_F(WaitingCallsTest, ALineJustUnderTheBoundPassesTheCallsThatWaitForALaterLine) {
  piped.send(call_line(1, "cancel_generation", R"({"requestId":"later"})"));
  piped.send(call_line(2, "show_title_menu", kTitleMenuArgs));
  piped.send(padded_call(3, "sink", kLineBound - 1));
  piped.send(R"({"popup_closed":true})");
  piped.send(R"({"page_load":"main","phase":"started"})");
  piped.close_input();
  std::vector<std::string> lines = piped.lines_to_exit();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"exit":0})");
  lines.pop_back();
  EXPECT_THAT(lines, UnorderedElementsAreArray({std::string(kPopupLine), std::string(R"({"reply":3,"ok":null})"),
                                                std::string(R"({"reply":2,"ok":null})"),
                                                std::string(R"({"reply":1,"ok":null})")}));
}

// As many waiting cancels as may be open, and a popup: more calls than may be open, yet the
// call after them is answered, and the end of the input ends them all. Each half of the cancels
// is seen waiting (their tasks ran) before more is sent: until then they are open calls.
TEST_F(WaitingCallsTest, WaitingCallsTakeNoneOfTheOpenCallsAndTheEndOfInputEndsThem) {
  std::vector<std::string> expected;
  for (int i = 0; i < 64; ++i) {
    piped.send(call_line(10 + i, "cancel_generation", R"({"requestId":"g)" + std::to_string(i) + R"("})"));
    expected.push_back(R"({"reply":)" + std::to_string(10 + i) +
                       R"(,"err":"command cancel_generation ended without an answer"})");
    if (i % 32 == 31) {
      piped.send(call_line(100 + i, "task_sink"));
      EXPECT_EQ(piped.next(), R"({"reply":)" + std::to_string(100 + i) + R"(,"ok":null})");
    }
  }
  piped.send(call_line(2, "show_title_menu", kTitleMenuArgs));
  piped.send(call_line(3, "sink"));
  // Both before the end of the input; the popup shows once the command's task got to it.
  const std::vector<std::optional<std::string>> first{piped.next(), piped.next()};
  EXPECT_THAT(first, UnorderedElementsAreArray({std::optional<std::string>(kPopupLine),
                                                std::optional<std::string>(R"({"reply":3,"ok":null})")}));
  piped.close_input();
  std::vector<std::string> lines = piped.lines_to_exit();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"exit":0})");
  lines.pop_back();
  expected.push_back(R"({"reply":2,"ok":null})");  // the popup is dismissed
  EXPECT_THAT(lines, UnorderedElementsAreArray(expected));
}

// The shell keeps aside at most 128 calls that wait for a later line, their lines within 64 MiB
// together; a call past either is answered at once, as at an exit, and holds nothing.
TEST(HeadlessInputWaitersTest, PastTheirBoundsWaitingCallsAreAnsweredAtOnce) {
  PipedShell piped{ShellServices{.base64 = app::core_base64_codec()}};
  std::mutex mutex;
  std::vector<IpcCall> held;
  ShellHandlers handlers;
  handlers.invoke = [&](IpcCall&& call) {
    if (call.command == "sink") {
      call.reply(CallAnswer{true, nullptr});
      return true;
    }
    call.waits_on_input(true);
    std::lock_guard lock(mutex);
    held.push_back(std::move(call));
    return true;
  };
  piped.shell().set_handlers(std::move(handlers));
  piped.start();

  const auto ended = [](int id) { return R"({"reply":)" + std::to_string(id) + R"(,"err":"command hold ended without an answer"})"; };
  // Two lines of half the bound and more: the second does not fit beside the first.
  piped.send(padded_call(1, "hold", kLineBound / 2 + 1));
  piped.send(padded_call(2, "hold", kLineBound / 2 + 1));
  EXPECT_EQ(piped.next(), ended(2));
  // 127 more fill the count; the next is answered, and an ordinary call still finds room.
  for (int id = 3; id <= 130; ++id) piped.send(call_line(id, "hold"));
  piped.send(call_line(131, "sink"));
  EXPECT_EQ(piped.next(), ended(130));
  EXPECT_EQ(piped.next(), R"({"reply":131,"ok":null})");
  piped.close_input();
  std::vector<std::string> lines = piped.lines_to_exit();
  std::vector<std::string> expected{ended(1)};
  for (int id = 3; id <= 129; ++id) expected.push_back(ended(id));
  expected.push_back(R"({"exit":0})");
  EXPECT_THAT(lines, UnorderedElementsAreArray(expected));
  EXPECT_EQ(piped.exit_code(), 0);
  piped.shell().set_handlers({});
}

}  // namespace
}  // namespace palisor::shell
