// The headless shell's output while an exit is pending, through real pipes: once the output it
// could not write passes its bound, later lines are dropped whole (the log says how many), and an
// exit that is then refused resumes the output as before, in order, with nothing cut. Each line
// kind that answers an id leaves its refusal in its own form in its place, before the exit line,
// and a reader too slow for the line being written gets it cut and closed, then the refusals and
// the exit line.
#include "platform/shell/headless_output.hpp"
#include "platform/shell/headless_shell.hpp"

#include "app/shell_services.hpp"
#include "core/base64.hpp"
#include "core/config.hpp"
#include "platform/fs/fs_ops.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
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
                                               "whole, 2 answers among them, which their refusals answer"});
}

std::string encode_base64(std::span<const std::uint8_t> bytes) { return base64::encode(bytes); }

// The lines of `text` (each without its line feed); a last line without one is a line too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(text.substr(at, end - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// An output into a pipe of 4 KiB, ending, in a room of `room`; end() writes the exit line while a
// reader takes the pipe's bytes, `paced` after each read of 4 KiB (nothing: as fast as they come).
class EndingOutput {
 public:
  static constexpr std::size_t kPipe = 4096;
  EndingOutput(std::chrono::milliseconds output_wait, EndingRoom room) {
    if (::pipe(out_) != 0 || ::fcntl(out_[1], F_SETPIPE_SZ, static_cast<int>(kPipe)) != static_cast<int>(kPipe)) {
      throw std::runtime_error("pipe");
    }
    output_.emplace(out_[1], output_wait, encode_base64, room);
    output_->begin_ending();
  }
  ~EndingOutput() {
    for (int fd : out_) {
      if (fd >= 0) ::close(fd);
    }
  }
  HeadlessOutput& output() { return *output_; }
  // Writes the exit line and answers all the output got.
  std::string end(const std::function<void()>& paced = {}) {
    std::thread last([this] {
      OrderedJson exit;
      exit["exit"] = 0;
      output_->write_last(exit);
      dropped_ = output_->take_dropped();
      output_.reset();  // with its own description of the pipe
      ::close(std::exchange(out_[1], -1));
    });
    std::string text;
    char chunk[kPipe];
    for (ssize_t n; (n = ::read(out_[0], chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(n));
      if (paced) paced();
    }
    last.join();
    return text;
  }
  const HeadlessOutput::Dropped& dropped() const { return dropped_; }

 private:
  int out_[2] = {-1, -1};
  std::optional<HeadlessOutput> output_;
  HeadlessOutput::Dropped dropped_;
};

OrderedJson event_of_size(std::size_t size) {
  OrderedJson line;
  line["event"] = "filler";
  line["payload"] = "";
  const std::size_t empty = line.dump().size() + 1;
  line["payload"] = std::string(size - empty, 'x');
  return line;
}

const std::string kRefusedErr = R"(,"err":")" + std::string(kEndingRefusalText) + R"("})";

// Every kind of line that answers an id, in a room of 1 KiB for lines and 2 KiB for the refusals:
// the pipe takes a line of its size whole, then the lines kept fill their room, so each answer
// after is dropped and leaves its refusal in its own form, in order, before the exit line.
class HeadlessOutputRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output().write_line(event_of_size(EndingOutput::kPipe), false);
    output().write_line(event_of_size(1020), false);
  }
  HeadlessOutput& output() { return ending_.output(); }
  // The lines after the two fillers.
  std::vector<std::string> end() {
    std::vector<std::string> lines = lines_of(ending_.end());
    EXPECT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.at(0), event_of_size(EndingOutput::kPipe).dump());
    EXPECT_EQ(lines.at(1), event_of_size(1020).dump());
    lines.erase(lines.begin(), lines.begin() + 2);
    return lines;
  }
  EndingOutput ending_{kLostOutput, EndingRoom{1024, 2048}};
};

OrderedJson error_line(const char* kind, OrderedJson id) {
  OrderedJson line;
  line["error"] = std::string(kind) + ": `window` must be a string";
  line[kind] = std::move(id);
  return line;
}

TEST_F(HeadlessOutputRoomTest, EveryKindOfAnswerLeavesItsRefusalInItsOwnForm) {
  testing::TempDir temp;
  const std::filesystem::path recording = temp / "recording.webm";
  std::ofstream(recording, std::ios::binary) << std::string(1u << 20, 'r');  // more than one piece of a file answer
  const std::string text_body = base64::encode(std::string_view(kEndingRefusalText));
  const std::string refused_response =
      R"(,"status":503,"headers":{"Content-Type":"text/plain; charset=utf-8"},"body_b64":")" + text_body + R"("})";
  const std::string refused_error = ": " + std::string(kEndingRefusalText) + R"(",)";
  struct Case {
    const char* way;
    std::function<void(HeadlessOutput&)> write;
    std::string refusal;  // empty: the line answers no id
  };
  const std::vector<Case> cases = {
      {"replies held for one write",
       [](HeadlessOutput& out) {
         out.write_reply(Json(1), CallAnswer{true, OrderedJson(1)}, true);
         out.write_reply(Json(2), CallAnswer{true, OrderedJson(2)}, true);
         out.flush();
       },
       R"({"reply":1)" + kRefusedErr + "\n" + R"({"reply":2)" + kRefusedErr},
      {"a reply at once", [](HeadlessOutput& out) { out.write_reply(Json("three"), CallAnswer{false, OrderedJson("no")}, false); },
       R"({"reply":"three")" + kRefusedErr},
      {"a reply written in pieces",
       [](HeadlessOutput& out) {
         out.write_reply(Json(5), CallAnswer{true, nullptr, WrittenJson({"[", std::string(6000, '1'), "]"})}, false);
       },
       R"({"reply":5)" + kRefusedErr},
      {"a page's answer",
       [](HeadlessOutput& out) {
         PageResponse response;
         response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
         response.body = Bytes(100, 'h');
         (void)out.write_response(Json(6), response, false);
       },
       R"({"response":6)" + refused_response},
      {"a file's answer written in pieces",
       [&](HeadlessOutput& out) {
         auto file = fs::real_fs().open(recording, fs::OpenOptions{.read = true, .write = false, .create = false});
         ASSERT_TRUE(file);
         PageResponse response;
         response.headers.emplace_back("Content-Type", "video/webm");
         response.file = std::make_shared<FileBody>(fs::real_fs(), std::move(*file), 0, 1u << 20);
         EXPECT_EQ(out.write_response(Json("r-7"), response, false), std::nullopt);
       },
       R"({"response":"r-7")" + refused_response},
      {"a shell operation's answer",
       [](HeadlessOutput& out) {
         OrderedJson line;
         line["shell_reply"] = 8;
         line["ok"] = "/home/ada/a.png";
         out.write_line(line, false);
       },
       R"({"shell_reply":8)" + kRefusedErr},
      {"an error line naming a call", [](HeadlessOutput& out) { out.write_line(error_line("call", 4), false); },
       R"({"error":"call)" + refused_error + R"("call":4})"},
      {"an error line naming a request", [](HeadlessOutput& out) { out.write_line(error_line("request", 9), true); },
       R"({"error":"request)" + refused_error + R"("request":9})"},
      {"an error line naming a shell_op", [](HeadlessOutput& out) { out.write_line(error_line("shell_op", "s"), false); },
       R"({"error":"shell_op)" + refused_error + R"("shell_op":"s"})"},
      {"an event", [](HeadlessOutput& out) { out.write_line(event_of_size(200), false); }, ""},
      {"an error line naming nothing",
       [](HeadlessOutput& out) {
         OrderedJson line;
         line["error"] = "line is not valid JSON";
         out.write_line(line, false);
       },
       ""},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    c.write(output());
    for (const std::string& refusal : lines_of(c.refusal)) expected.push_back(refusal);
  }
  output().flush();
  expected.push_back(R"({"exit":0})");
  const std::vector<std::string> lines = end();
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(ending_.dropped().lines, 12u);
  EXPECT_EQ(ending_.dropped().refused, 10u);
  EXPECT_EQ(ending_.dropped().unrefused, 0u);
  EXPECT_FALSE(ending_.dropped().last_line);
}

TEST_F(HeadlessOutputRoomTest, AnAnswerLostWithItsRefusalKeepsTheExitLineBack) {
  for (int id = 100; id < 140; ++id) output().write_reply(Json(id), CallAnswer{true, OrderedJson(id)}, false);
  const std::vector<std::string> lines = end();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(kRefusedErr)) << line;
  EXPECT_LT(lines.size(), 40u);  // the refusals' room holds some of the forty refusals
  EXPECT_EQ(ending_.dropped().refused, lines.size());
  EXPECT_EQ(ending_.dropped().unrefused, 40u - lines.size());
  EXPECT_TRUE(ending_.dropped().last_line);
}

// A reader that takes 4 KiB and then pauses a millisecond (its pace, not a wait for anything)
// takes at most 8 MB of a 16 MB reply within the exit's wait of 2 s. With a quarter of the wait
// left the end gives that line up: a line feed closes it, its refusal follows, then only what the
// exit owes: the refusal of the reply dropped for room, a short reply as it is, longer answers as
// their refusals (300 of them, more than the reader takes at once), no event, and the exit line
// last. The output ends in whole lines.
TEST(HeadlessOutputSlowReaderTest, TheEndCutsTheLineBeingWrittenAndKeepsTimeForTheRefusalsAndTheExitLine) {
  constexpr std::size_t kLarge = 16u << 20;
  const auto large = [] {
    std::vector<std::string> pieces(16, std::string(kLarge / 16, 'x'));
    pieces.front().front() = '"';
    pieces.back().back() = '"';
    return CallAnswer{true, nullptr, WrittenJson(std::move(pieces))};
  };
  EndingOutput ending(std::chrono::seconds(2), EndingRoom{24u << 20, 1u << 20});
  HeadlessOutput& output = ending.output();
  output.write_reply(Json(1), large(), false);  // kept: the room holds it
  output.write_reply(Json(2), large(), false);  // past the room: its refusal in its place
  output.write_reply(Json(3), CallAnswer{true, OrderedJson(3)}, false);
  constexpr int kLonger = 300;
  for (int id = 10; id < 10 + kLonger; ++id) output.write_reply(Json(id), CallAnswer{true, OrderedJson(std::string(200, 'a'))}, false);
  OrderedJson answer;
  answer["shell_reply"] = 4;
  answer["ok"] = std::string(200, 'a');
  output.write_line(answer, false);
  output.write_line(event_of_size(100), false);

  const std::string text = ending.end([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the output ends inside a line";
  const std::vector<std::string> lines = lines_of(text);
  std::vector<std::string> expected = {R"({"reply":1)" + kRefusedErr, R"({"reply":2)" + kRefusedErr, R"({"reply":3,"ok":3})"};
  for (int id = 10; id < 10 + kLonger; ++id) expected.push_back(R"({"reply":)" + std::to_string(id) + kRefusedErr);
  expected.push_back(R"({"shell_reply":4)" + kRefusedErr);
  expected.push_back(R"({"exit":0})");
  ASSERT_FALSE(lines.empty()) << text.substr(text.size() - std::min<std::size_t>(text.size(), 400));
  EXPECT_TRUE(lines[0].starts_with(R"({"reply":1,"ok":"xxxx)"));
  EXPECT_LT(lines[0].size(), kLarge);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
  const HeadlessOutput::Dropped& dropped = ending.dropped();
  EXPECT_EQ(dropped.lines, 4u + kLonger);  // both large replies, the longer answers and the event
  EXPECT_EQ(dropped.cut, 1u);
  EXPECT_FALSE(dropped.open);
  EXPECT_EQ(dropped.refused, 3u + kLonger);
  EXPECT_EQ(dropped.unrefused, 0u);
  EXPECT_FALSE(dropped.last_line);
}

// A reader that stops once the pipe is full: the refusals of the answers dropped are kept but never
// taken, so the log is told of no refusal, only of the answers that went without theirs, and of an
// exit line not written.
TEST(HeadlessOutputSlowReaderTest, RefusalsTheOutputNeverTookAreNotCountedAsWritten) {
  EndingOutput ending(std::chrono::milliseconds(200), EndingRoom{1024, 1024});
  HeadlessOutput& output = ending.output();
  output.write_line(event_of_size(EndingOutput::kPipe), false);  // fills the pipe
  for (int id = 1; id <= 3; ++id) output.write_reply(Json(id), CallAnswer{true, OrderedJson(std::string(2000, 'a'))}, false);
  OrderedJson exit;
  exit["exit"] = 0;
  output.write_last(exit);
  const HeadlessOutput::Dropped dropped = output.take_dropped();
  EXPECT_EQ(dropped.lines, 4u);  // the three answers and the exit line
  EXPECT_EQ(dropped.refused, 0u);
  EXPECT_EQ(dropped.unrefused, 3u);
  EXPECT_TRUE(dropped.last_line);
  EXPECT_FALSE(dropped.open);
}

}  // namespace
}  // namespace palisor::shell
