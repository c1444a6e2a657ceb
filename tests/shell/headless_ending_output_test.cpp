// The headless shell's output while an exit is pending, through real pipes: once the output it
// could not write passes its bound, later lines are dropped whole (the log says how many), and an
// exit that is then refused resumes the output as before, in order, with nothing cut. A call's
// answer dropped so leaves its refusal with its reply id in its place, before the exit line.
#include "platform/shell/headless_output.hpp"
#include "platform/shell/headless_shell.hpp"

#include "app/shell_services.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// A shell over real pipes with the window "main" open and its loop turning, its warnings kept;
// `handlers` bring the rest.
class EndingShell {
 public:
  explicit EndingShell(ShellHandlers handlers, std::chrono::milliseconds output_wait = std::chrono::seconds(2)) {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe");
    shell_.emplace(in_[0], out_[1], app::shell_services(context_, "/nonexistent/com.palisor.app"), output_wait);
    handlers.warn = [this](const std::string& message) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(message);
    };
    shell_->set_handlers(std::move(handlers));
    WindowSpec window;
    window.label = "main";
    if (!shell_->create_window(window)) throw std::runtime_error("window");
    loop_ = std::thread([this] { (void)shell_->run_event_loop(); });
  }
  ~EndingShell() {
    end();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HeadlessShell& shell() { return *shell_; }
  int input() const { return in_[1]; }
  int output() const { return out_[0]; }
  // Ends the input and waits for the loop's end.
  void end() {
    if (in_[1] >= 0) ::close(std::exchange(in_[1], -1));
    if (loop_.joinable()) loop_.join();
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  const config::AppContext context_;
  std::optional<HeadlessShell> shell_;
  std::thread loop_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST(HeadlessEndingOutputTest, AnExitRefusedAfterTheBacklogPassedItsBoundResumesTheOutputInOrder) {
  std::promise<void> asked;
  std::promise<void> refuse;
  ShellHandlers handlers;
  handlers.exit_requested = [&, refused = refuse.get_future().share()](const ExitRequest&) {
    asked.set_value();
    refused.wait();  // the exit stays pending while the test writes
    return false;    // as while a restore runs
  };
  EndingShell run(std::move(handlers));
  HeadlessShell& shell = run.shell();

  shell.exit(0);
  asked.get_future().wait();
  // Nobody reads: 80 lines of 1 MiB pass the 60 MiB the shell keeps while an exit is pending.
  const std::string filler(1u << 20, 'x');
  for (int i = 0; i < 80; ++i) (void)shell.emit("filler", OrderedJson(std::to_string(i) + ":" + filler));
  refuse.set_value();

  std::string pending;
  const std::vector<std::string> before = lines_up_to(run.output(), pending, R"({"exit_refused")");
  (void)shell.emit("after", OrderedJson(nullptr));
  const std::vector<std::string> after = lines_up_to(run.output(), pending, R"({"event":"after")");
  run.end();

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
  EXPECT_EQ(run.warnings(), std::vector<std::string>{"[shell] the output did not take " + std::to_string(80 - fillers) +
                                                     " lines while an exit was pending; they were dropped whole"});
}

// The reply lines before the exit line, by id (each id once), from `lines` that end with it.
std::map<std::string, nlohmann::json> replies_before_exit(const std::vector<std::string>& lines) {
  std::map<std::string, nlohmann::json> replies;
  for (const std::string& line : lines) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << "a line was cut: " << line.substr(0, 80);
    if (!nlohmann::json::accept(line)) continue;
    nlohmann::json value = nlohmann::json::parse(line);
    if (!value.contains("reply")) continue;
    const std::string id = value["reply"].dump();
    EXPECT_FALSE(replies.contains(id)) << "two answers of call " << id;
    replies[id] = std::move(value);
  }
  return replies;
}

const nlohmann::json kRefused = std::string(kEndingRefusalText);

// A heavy exit: three answers of 50 MB and 3,000 small ones before an exit, nobody reading
// the output until the exit is asked. The 60 MiB the output keeps take the first large answer;
// the other two leave their refusals, and every call is answered before the exit line.
TEST(HeadlessEndingOutputTest, AnswersDroppedAtTheExitLeaveTheirRefusalsWithTheirIdsBeforeTheExitLine) {
  std::promise<void> asked;
  constexpr std::size_t kLarge = 50'000'000;
  ShellHandlers handlers;
  handlers.invoke = [&](IpcCall&& call) {
    if (call.command == "list") {  // a JSON text of 50 MB, written in pieces as a large list is
      std::vector<std::string> pieces(50, std::string(kLarge / 50, 'x'));
      pieces.front().front() = '"';
      pieces.back().back() = '"';
      call.reply(CallAnswer{true, nullptr, WrittenJson(std::move(pieces))});
    } else {
      call.reply(CallAnswer{true, OrderedJson(call.command)});
    }
    return true;
  };
  handlers.exit_requested = [&](const ExitRequest&) {
    asked.set_value();
    return true;
  };
  EndingShell run(std::move(handlers), kLostOutput);
  std::thread writer([&] {
    std::string input;
    for (int id = 1; id <= 3; ++id) input += R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":"list"})" "\n";
    for (int id = 4; id <= 3003; ++id) {
      input += R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":"get_setting"})" "\n";
    }
    input += R"({"exit_request":true})" "\n";
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(run.input(), input.data() + done, input.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  asked.get_future().wait();  // every answer was written or kept, or dropped
  std::string pending;
  const std::vector<std::string> lines = lines_up_to(run.output(), pending, R"({"exit")");
  writer.join();
  run.end();

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"exit":0})");
  const std::map<std::string, nlohmann::json> replies = replies_before_exit(lines);
  ASSERT_EQ(replies.size(), 3003u);
  EXPECT_EQ(replies.at("1")["ok"].get<std::string>().size(), kLarge - 2);
  EXPECT_EQ(replies.at("2")["err"], kRefused);
  EXPECT_EQ(replies.at("3")["err"], kRefused);
  for (int id = 4; id <= 3003; ++id) EXPECT_EQ(replies.at(std::to_string(id))["ok"], "get_setting") << id;
  EXPECT_EQ(run.warnings(), std::vector<std::string>{"[shell] the output did not take 2 lines by the end; they were dropped "
                                               "whole, the answers of 2 calls among them, which their refusals answer"});
}

// Every way an answer reaches the output, in a room of 1 KiB for lines and 512 bytes for the
// refusals: lines held for one write, a reply written at once, an error line naming its call and an
// answer written in pieces whose head was kept already; each leaves its refusal, in order, and the
// exit line follows. Once the refusals' room is spent too, the exit line is not written.
class HeadlessOutputRoomTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kPipe = 4096;
  void SetUp() override {
    ASSERT_EQ(::pipe(out_), 0);
    ASSERT_EQ(::fcntl(out_[1], F_SETPIPE_SZ, static_cast<int>(kPipe)), static_cast<int>(kPipe));
    output_.emplace(out_[1], kLostOutput, EndingRoom{1024, 512});
    output_->begin_ending();
    // The pipe takes a line of its size whole; then the lines kept fill their room to 1020 bytes.
    output_->write_line(event_of_size(kPipe), false);
    output_->write_line(event_of_size(1020), false);
  }
  void TearDown() override {
    for (int fd : out_) {
      if (fd >= 0) ::close(fd);
    }
  }
  static OrderedJson event_of_size(std::size_t size) {
    OrderedJson line;
    line["event"] = "filler";
    line["payload"] = "";
    const std::size_t empty = line.dump().size() + 1;
    line["payload"] = std::string(size - empty, 'x');
    return line;
  }
  // Writes the exit line and answers every line the output got.
  std::vector<std::string> end() {
    std::thread last([this] {
      OrderedJson exit;
      exit["exit"] = 0;
      output_->write_last(exit);
      dropped_ = output_->take_dropped();
      output_.reset();  // with its own description of the pipe
      ::close(std::exchange(out_[1], -1));
    });
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::read(out_[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    last.join();
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }
  int out_[2] = {-1, -1};
  std::optional<HeadlessOutput> output_;
  HeadlessOutput::Dropped dropped_;
};

TEST_F(HeadlessOutputRoomTest, EachWayAnAnswerIsWrittenLeavesItsRefusalInItsPlace) {
  for (int id = 1; id <= 2; ++id) output_->write_reply(Json(id), CallAnswer{true, OrderedJson(id)}, true);
  output_->flush();
  output_->write_reply(Json("three"), CallAnswer{false, OrderedJson("no")}, false);
  OrderedJson error;
  error["error"] = "call: `window` must be a string";
  error["call"] = 4;
  output_->write_line(error, false);
  output_->write_reply(Json(5), CallAnswer{true, nullptr, WrittenJson({"[", std::string(2000, '1'), "]"})}, false);
  OrderedJson event;
  event["event"] = "later";
  output_->write_line(event, false);  // not an answer: dropped without a trace

  const std::vector<std::string> lines = end();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], event_of_size(kPipe).dump());
  EXPECT_EQ(lines[1], event_of_size(1020).dump());
  const std::string refused = R"(,"err":")" + std::string(kEndingRefusalText) + R"("})";
  EXPECT_EQ(lines[2], R"({"reply":1)" + refused);
  EXPECT_EQ(lines[3], R"({"reply":2)" + refused);
  EXPECT_EQ(lines[4], R"({"reply":"three")" + refused);
  EXPECT_EQ(lines[5], R"({"reply":4)" + refused);
  EXPECT_EQ(lines[6], R"({"reply":5)" + refused);
  EXPECT_EQ(lines[7], R"({"exit":0})");
  EXPECT_EQ(dropped_.lines, 6u);
  EXPECT_EQ(dropped_.answers, 5u);
  EXPECT_FALSE(dropped_.answer_lost);
}

TEST_F(HeadlessOutputRoomTest, AnAnswerLostWithItsRefusalKeepsTheExitLineBack) {
  for (int id = 100; id < 110; ++id) output_->write_reply(Json(id), CallAnswer{true, OrderedJson(id)}, false);
  const std::vector<std::string> lines = end();
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(std::string(kEndingRefusalText) + R"("})"));
  EXPECT_LT(lines.size(), 12u);  // the refusals' room holds some of the ten refusals
  EXPECT_TRUE(dropped_.answer_lost);
}

}  // namespace
}  // namespace palisor::shell
