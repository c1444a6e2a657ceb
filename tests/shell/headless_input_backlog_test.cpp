// The headless shell's reader past its backlog, and the answers its end waits for, through real
// pipes: while the loop takes lines a full backlog waits for room and nothing is refused; while a
// command holds the main thread the reader reads on, keeps a line begun within its
// 1 MiB whole, refuses in words each line that begins past it and still sees an exit line behind
// 2 MiB of unread input; at the end a call whose answer was reserved is answered before the exit
// line, and one the end answered refuses a later reserve.
#include "platform/shell/headless_shell.hpp"
#include "platform/shell/headless_input.hpp"
#include "platform/shell/input_lines.hpp"

#include "app/shell_services.hpp"
#include "core/config.hpp"
#include "headless_pipes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace palisor::shell {
namespace {

using nlohmann::json;

// Only so that something the shell never does ends the test instead of hanging it.
constexpr auto kLostBacklogStep = std::chrono::seconds(30);

// A call line with its members in the order a page writes them, the arguments last.
nlohmann::ordered_json backlog_call(int id, const std::string& command, std::size_t filler = 0) {
  return nlohmann::ordered_json{
      {"call", id}, {"window", "main"}, {"cmd", command}, {"args", {{"text", std::string(filler, 'x')}}}};
}

// A shell whose command "hold" holds the main thread until released, "echo" answers at once and
// "later" keeps its call for the test.
class HeadlessBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellHandlers handlers;
    handlers.invoke = [this](IpcCall&& call) {
      if (call.command == "hold") {
        held_.set_value();
        released_.get_future().wait();
      }
      if (call.command == "later") {
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(call));
        kept_changed_.notify_all();
        return true;
      }
      call.reply(CallAnswer{true, call.command});
      return true;
    };
    // A later exit line (the one TearDown sends while the reader still reads) is taken again.
    handlers.exit_taken = [this](bool) {
      if (!taken_once_.exchange(true)) taken_.set_value();
    };
    handlers.exit_requested = [](const ExitRequest&) { return true; };
    shell_.set_handlers(std::move(handlers));
    WindowSpec window;
    window.label = "main";
    ASSERT_TRUE(shell_.create_window(window));
    ASSERT_EQ(pipes_.next()["window_created"], "main");
    loop_ = std::thread([this] { code_ = shell_.run_event_loop(); });
  }
  void TearDown() override {
    release();
    if (!loop_.joinable()) return;
    pipes_.send(json{{"exit_request", true}});  // a test that failed early leaves the loop turning
    loop_.join();
  }

  void release() {
    if (!std::exchange(released_once_, true)) released_.set_value();
  }

  // The kept calls once `count` have come.
  std::vector<IpcCall>& kept(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(kept_changed_.wait_for(lock, kLostBacklogStep, [&] { return kept_.size() >= count; }));
    return kept_;
  }

  // Every line up to the exit line, by reply id (the exit line under "exit").
  std::map<std::string, json> lines_to_the_exit() {
    std::map<std::string, json> lines;
    for (json line = pipes_.next(); !line.is_null(); line = pipes_.next()) {
      if (line.contains("exit")) {
        lines["exit"] = line;
        break;
      }
      lines[line.contains("reply") ? line["reply"].dump() : line.dump()] = line;
    }
    return lines;
  }

  const config::AppContext context_;
  testing::HeadlessPipes pipes_;
  HeadlessShell shell_{pipes_.shell_in(), pipes_.shell_out(),
                       app::shell_services(context_, "/nonexistent/com.palisor.app")};
  std::promise<void> held_;
  std::promise<void> released_;
  bool released_once_ = false;
  std::promise<void> taken_;
  std::atomic<bool> taken_once_{false};
  std::mutex mutex_;
  std::condition_variable kept_changed_;
  std::vector<IpcCall> kept_;
  std::thread loop_;
  int code_ = -1;
};

// A client that writes faster than the loop acts, the loop never held (a file of calls piped in):
// the reader waits for room instead of refusing, so every call is answered by its command.
TEST_F(HeadlessBacklogTest, CallsWrittenFasterThanTheLoopActsAreAllRunWhileTheLoopTakesThem) {
  constexpr int kCalls = 40'000;  // 3.3 MiB of lines
  std::string calls;
  for (int id = 1; id <= kCalls; ++id) calls += backlog_call(id, "echo", 16).dump() + "\n";
  std::thread writer([&] { pipes_.send_text(calls); });
  int answered = 0, refused = 0;
  while (answered + refused < kCalls) {
    const json line = pipes_.next();
    ASSERT_FALSE(line.is_null());
    if (line.contains("ok")) {
      ++answered;
    } else {
      ++refused;
    }
  }
  writer.join();
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(refused, 0);
}

TEST_F(HeadlessBacklogTest, AnExitLineBehindTwoMiBOfUnreadInputIsSeenAndTheLinesPastTheBacklogAreRefused) {
  pipes_.send(backlog_call(1, "hold"));
  ASSERT_EQ(held_.get_future().wait_for(kLostBacklogStep), std::future_status::ready);
  // One line of 3 MiB begun within the backlog, then 32 lines of 64 KiB: 5 MiB behind the held line.
  pipes_.send(backlog_call(2, "echo", 3u << 20));
  for (int id = 3; id <= 34; ++id) pipes_.send(backlog_call(id, "echo", 64u << 10));
  pipes_.send(json{{"exit_request", true}});
  ASSERT_EQ(taken_.get_future().wait_for(kLostBacklogStep), std::future_status::ready)
      << "the exit line behind the unread input was not seen";
  release();
  const std::map<std::string, json> lines = lines_to_the_exit();
  ASSERT_EQ(lines.count("exit"), 1u);
  EXPECT_EQ(lines.at("exit"), (json{{"exit", 0}}));
  EXPECT_EQ(lines.at("1"), (json{{"reply", 1}, {"ok", "hold"}}));
  EXPECT_EQ(lines.at("2"), (json{{"reply", 2}, {"ok", "echo"}})) << "the line begun within the backlog was kept whole";
  for (int id = 3; id <= 34; ++id) {
    ASSERT_EQ(lines.count(std::to_string(id)), 1u) << "call " << id << " got no answer";
    EXPECT_EQ(lines.at(std::to_string(id)),
              (json{{"reply", id},
                    {"err", "command echo was not run: more than 1 MiB of input was waiting to be acted on; send it "
                            "again once the lines before it are answered"}}));
  }
  EXPECT_EQ(lines.size(), 35u) << "no line but the answers and the exit line";
}

TEST_F(HeadlessBacklogTest, TheLinesWithinTheBacklogAreActedOnInOrderAndThosePastItRefusedByTheirIds) {
  pipes_.send(backlog_call(1, "hold"));
  ASSERT_EQ(held_.get_future().wait_for(kLostBacklogStep), std::future_status::ready);
  // Lines of 200 KiB: the sixth begins within the 1 MiB, the seventh past it.
  for (int id = 2; id <= 9; ++id) pipes_.send(backlog_call(id, "echo", 200u << 10));
  pipes_.send(nlohmann::ordered_json{{"request", 7}, {"window", "main"}, {"url", "palisor://localhost/index.html"}});
  pipes_.send(json{{"page_load", "main"}, {"phase", "started"}});
  pipes_.send(json{{"exit_request", true}});
  ASSERT_EQ(taken_.get_future().wait_for(kLostBacklogStep), std::future_status::ready);
  release();
  std::vector<json> lines;
  for (json line = pipes_.next(); !line.is_null(); line = pipes_.next()) {
    lines.push_back(line);
    if (line.contains("exit")) break;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (json{{"exit", 0}}));
  lines.pop_back();
  // The loop's answers in the order of their lines; the reader's refusals as it read them.
  std::vector<json> acted;
  std::vector<json> refused;
  for (const json& line : lines) (line.contains("ok") ? acted : refused).push_back(line);
  std::vector<json> expected_acted = {{{"reply", 1}, {"ok", "hold"}}};
  for (int id = 2; id <= 7; ++id) expected_acted.push_back({{"reply", id}, {"ok", "echo"}});
  EXPECT_EQ(acted, expected_acted);
  const std::string why = "more than 1 MiB of input was waiting to be acted on; send it again once the lines before it "
                          "are answered";
  const std::vector<json> expected_refused = {
      {{"reply", 8}, {"err", "command echo was not run: " + why}},
      {{"reply", 9}, {"err", "command echo was not run: " + why}},
      {{"error", "request: the line was not read: " + why}, {"request", 7}},
      {{"error", "line was not read: " + why}},
  };
  EXPECT_EQ(refused, expected_refused);
}

TEST_F(HeadlessBacklogTest, AReservedAnswerGoesOutBeforeTheExitLineAndACallTheEndAnsweredRefusesItsReserve) {
  pipes_.send(backlog_call(1, "later"));
  pipes_.send(backlog_call(2, "later"));
  std::vector<IpcCall>& calls = kept(2);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].reserve_reply);
  EXPECT_TRUE(calls[0].reserve_reply());
  pipes_.send(json{{"exit_request", true}});
  EXPECT_EQ(pipes_.next(), (json{{"reply", 2}, {"err", "command later ended without an answer"}}));
  EXPECT_FALSE(calls[1].reserve_reply()) << "the end answered it";
  calls[0].reply(CallAnswer{true, "kept"});
  EXPECT_EQ(pipes_.next(), (json{{"reply", 1}, {"ok", "kept"}}));
  EXPECT_EQ(pipes_.next(), (json{{"exit", 0}}));
  loop_.join();
  EXPECT_EQ(code_, 0);
  calls.clear();
}

// What the loop could take at the moment the refusal of the last line before the end came: a
// whole exit line, or the input's end (after either the loop may write its exit line, and nothing
// after that).
class RefusalOrderListener final : public HeadlessInput::Listener {
 public:
  HeadlessInput* input = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> refusals;
  bool exit_taken = false;
  bool last_refused = false;      // the refusal of call 99, the last line before the end, came
  bool end_at_a_refusal = false;  // the loop could take the end then
  bool end_taken = false;         // the loop has taken the end by now

  void input_came() override {
    std::lock_guard lock(mutex);
    end_taken = end_taken || (last_refused && take_end());
    changed.notify_all();
  }
  CommandExitRole exit_role(const std::string&) const override { return CommandExitRole::None; }
  bool window_open(const std::string&) const override { return true; }
  void exit_line(bool) override {
    std::lock_guard lock(mutex);
    exit_taken = true;
  }
  void refused(const std::vector<OrderedJson>& lines) override {
    std::lock_guard lock(mutex);
    for (const OrderedJson& line : lines) refusals.push_back(json::parse(line.dump()));
    if (refusals.back().value("reply", 0) != 99) return;  // the backlog stays full, the loop held
    last_refused = true;
    end_at_a_refusal = take_end();
    end_taken = end_at_a_refusal;
    changed.notify_all();
  }

 private:
  // Takes what the reader kept, as the loop would: whether a whole exit line or the end was there.
  bool take_end() {
    bool ended = false;
    while (input->take(taken_, ended)) {
    }
    bool exit = false;
    while (auto line = taken_.next()) {
      exit = exit || (exit_taken && line->text.find("exit_request") != std::string_view::npos);
      taken_.pop();
    }
    return exit || ended;
  }
  InputLines taken_;
};

// The reader's order at the end of what it reads: the refusals of the lines before an exit line,
// and of a last line cut by the input's end, are handed over while the loop can take neither that
// exit line whole nor the end, so the loop, which may end the moment it acts on either, never
// writes its exit line before them.
TEST(HeadlessInputOrderTest, TheRefusalsBeforeAnExitLineOrTheEndAreHandedOverBeforeTheLoopCanTakeIt) {
  struct Case {
    const char* what;
    std::string last;  // sent in one write after the backlog is full and the loop held
    bool close_input;
  };
  const std::vector<Case> cases = {
      {"an exit line", backlog_call(99, "echo").dump() + "\n" + json{{"exit_request", true}}.dump() + "\n", false},
      {"the end of the input", backlog_call(99, "echo").dump(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefusalOrderListener listener;
    testing::HeadlessPipes pipes;
    HeadlessInput input(pipes.shell_in(), listener);
    listener.input = &input;
    // Nothing is taken until the refusal of call 99: the 1.25 MiB stay, and past a second the
    // reader counts the loop held and refuses what begins past its 1 MiB.
    input.start();
    std::string filler;
    for (int id = 1; id <= 20; ++id) filler += backlog_call(id, "echo", 64u << 10).dump() + "\n";
    pipes.send_text(filler);
    pipes.send_text(c.last);
    if (c.close_input) pipes.close_input();

    std::unique_lock lock(listener.mutex);
    ASSERT_TRUE(listener.changed.wait_for(lock, kLostBacklogStep, [&] {
      return listener.end_taken && !listener.refusals.empty() && listener.refusals.back().value("reply", 0) == 99;
    })) << "the refusal of call 99, or what ends the input, did not come";
    EXPECT_FALSE(listener.end_at_a_refusal) << "the loop could take the end before a refusal was written";
    EXPECT_EQ(listener.refusals.back(),
              (json{{"reply", 99},
                    {"err", "command echo was not run: more than 1 MiB of input was waiting to be acted on; send it "
                            "again once the lines before it are answered"}}));
    lock.unlock();
    input.stop();
  }
}

}  // namespace
}  // namespace palisor::shell
