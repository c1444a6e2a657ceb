// The headless shell driven through real pipes: calls and their one answer, malformed lines,
// page loads, menu clicks, windows, exit requests, end of input and whole lines under
// concurrent writers.
#include "platform/shell/call_text_bound.hpp"
#include "platform/shell/headless_input.hpp"
#include "platform/shell/headless_shell.hpp"

#include "app/shell_services.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palisor::shell {
namespace {

// A shell whose input and output are pipes held by the test, with recording handlers.
class HeadlessShellTest : public ::testing::Test {
 protected:
  HeadlessShellTest() {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe");
    shell_ = std::make_unique<HeadlessShell>(in_[0], out_[1], ShellServices{.base64 = app::core_base64_codec()});
    ShellHandlers handlers;
    handlers.invoke = [this](IpcCall&& call) {
      if (call.command == "echo") {
        OrderedJson result;
        result["window"] = call.window;
        if (const auto* bytes = std::get_if<Bytes>(&call.payload)) {
          result["bytes"] = *bytes;
        } else {
          result["args"] = std::get<Json>(call.payload);
        }
        result["headers"] = call.headers;
        call.reply(CallAnswer{true, std::move(result)});
        return true;
      }
      if (call.command == "text_size") {  // the bytes of args.text
        const Json args = std::get<Json>(call.payload);
        call.reply(CallAnswer{true, OrderedJson(args.at("text").get_ref<const std::string&>().size())});
        return true;
      }
      if (call.command == "written") {
        // Answers the texts of args.pieces as an answer already written, ok or not as args.ok says.
        const Json args = std::get<Json>(call.payload);
        call.reply(CallAnswer{args.at("ok").get<bool>(), nullptr,
                              WrittenJson(args.at("pieces").get<std::vector<std::string>>())});
        return true;
      }
      if (call.command == "answer_then_wait") {
        // Answers, then stays on the loop's thread until the test releases it (as a body that
        // still frees a large argument after answering).
        call.reply(CallAnswer{true, nullptr});
        std::unique_lock lock(mutex_);
        held_changed_.wait(lock, [this] { return released_; });
        released_ = false;
        return true;
      }
      if (call.command == "hold") {
        {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(call));
        }
        held_changed_.notify_all();
        return true;
      }
      return false;
    };
    handlers.page_load = [this](const std::string& window, PageLoadPhase phase) {
      std::lock_guard lock(mutex_);
      loads_.push_back(window + (phase == PageLoadPhase::Started ? ":started" : ":finished"));
    };
    handlers.menu_event = [this](const std::string& item) {
      std::lock_guard lock(mutex_);
      menus_.push_back(item);
    };
    handlers.exit_requested = [this](const ExitRequest& request) {
      ++exit_requests_;
      if (request.restart) ++restart_requests_;
      return allow_exit_.load();
    };
    shell_->set_handlers(std::move(handlers));
  }

  ~HeadlessShellTest() override {
    if (loop_.joinable()) {
      allow_exit_ = true;
      shell_->exit(0);
      loop_.join();
    }
    shell_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Opens a window with this label and takes its announcement off the output.
  void open_window(const std::string& label) {
    WindowSpec window;
    window.label = label;
    window.page = "index.html";
    ASSERT_TRUE(shell_->create_window(window));
    EXPECT_EQ(next()["window_created"], label);
  }

  // Installs a small application menu and takes its line off the output: "menu.file" holds the
  // items "app.preferences", "off" (disabled), the check item "mark" (unchecked), a separator, the
  // standard Copy, and the disabled submenu "locked" with the item "inside".
  void install_menu() {
    MenuFacility& m = shell_->menus();
    inside_ = *m.create_item({"inside", "Inside", true, std::nullopt});
    locked_ = *m.create_submenu("locked", "Locked", false, {inside_});
    file_ = *m.create_submenu("menu.file", "File", true,
                              {*m.create_item({"app.preferences", "Settings\u2026", true, "CmdOrCtrl+,"}),
                               *m.create_item({"off", "Off", false, std::nullopt}),
                               *m.create_check_item({"mark", "Mark", true, std::nullopt}, false), *m.create_separator(),
                               *m.create_standard_item(StandardEditItem::Copy), locked_});
    ASSERT_TRUE(shell_->install_app_menu(*m.create_app_menu({file_})));
    EXPECT_EQ(next()["app_menu"][0]["id"], "menu.file");
  }

  // Turns the loop, by default with the windows "main" and "recovery" open.
  void start(bool with_windows = true) {
    if (with_windows) {
      open_window("main");
      open_window("recovery");
    }
    loop_ = std::thread([this] { code_ = shell_->run_event_loop(); });
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void close_input() {
    ::close(in_[1]);
    in_[1] = -1;
  }

  // Far past any step of a working shell: a line or call that never comes fails the test with a
  // message instead of hanging it.
  static constexpr std::chrono::seconds kFaultBound{60};

  // The next output line; an empty text at end of output.
  std::string next_text() {
    const auto deadline = std::chrono::steady_clock::now() + kFaultBound;
    for (;;) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        ADD_FAILURE() << "the shell wrote no line within " << kFaultBound.count() << " s";
        return "<no line>";
      }
      char chunk[4096];
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return {};
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Json next() {
    const std::string text = next_text();
    Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
  }

  // Takes the held calls once `count` have arrived.
  std::vector<IpcCall> wait_for_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!held_changed_.wait_for(lock, kFaultBound, [&] { return held_.size() >= count; })) {
      ADD_FAILURE() << "only " << held_.size() << " of " << count << " held calls reached the program";
    }
    return std::move(held_);
  }

  // Returns once the loop has read all the input sent so far and turned past it without acting on
  // what it holds. The loop writes its own lines only once it has acted on every line it can, so
  // a line emitted by a task posted to it comes out after that turn; a second task, posted once
  // the first one's line is out, runs in a later turn, after anything the first turn acted on.
  void wait_until_the_loop_turned_past_the_input() {
    const auto deadline = std::chrono::steady_clock::now() + kFaultBound;
    int unread = 0;
    while ((::ioctl(in_[0], FIONREAD, &unread) != 0 || unread > 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(unread, 0) << "the loop did not read its input";
    for (int turn = 0; turn < 2; ++turn) {
      shell_->post_to_main([this, turn] { (void)shell_->emit("test:turned", OrderedJson(turn)); });
      ASSERT_EQ(next_text(), R"({"event":"test:turned","payload":)" + std::to_string(turn) + "}");
    }
  }

  // Ends the loop with the end of input and answers its exit code.
  int finish() {
    loop_.join();
    return code_;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<HeadlessShell> shell_;
  std::thread loop_;
  int code_ = -1;
  std::string pending_;

  std::mutex mutex_;
  std::condition_variable held_changed_;
  std::vector<IpcCall> held_;
  std::vector<std::string> loads_;
  std::vector<std::string> menus_;
  std::atomic<int> exit_requests_{0};
  std::atomic<int> restart_requests_{0};
  std::atomic<bool> allow_exit_{true};
  bool released_ = false;  // guarded by mutex_
  MenuHandle file_, locked_, inside_;
};

TEST_F(HeadlessShellTest, EachCallGetsOneAnswerWithItsId) {
  start();
  send(R"({"call": 1, "window": "main", "cmd": "echo", "args": {"b": 2, "a": [1]}, "headers": {"x-export-path": "/t"}})");
  EXPECT_EQ(next_text(), R"({"reply":1,"ok":{"window":"main","args":{"a":[1],"b":2},"headers":{"x-export-path":"/t"}}})");
  send(R"({"call": "s-7", "window": "recovery", "cmd": "echo", "body_b64": "AAEC/w=="})");
  EXPECT_EQ(next_text(), R"({"reply":"s-7","ok":{"window":"recovery","bytes":[0,1,2,255],"headers":{}}})");
  send(R"({"call": 2, "window": "main", "cmd": "echo"})");
  EXPECT_EQ(next()["ok"]["args"], Json::object());
  send(R"({"call": 3, "window": "main", "cmd": "get_student", "args": {}})");
  EXPECT_EQ(next_text(), R"({"reply":3,"err":"command get_student not found"})");
  close_input();
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
}

TEST_F(HeadlessShellTest, AnAnswerWrittenAsTextGoesIntoTheReplyLineAsItIs) {
  start();
  send(R"({"call": "w-1", "window": "main", "cmd": "written", "args": {"ok": true,)"
       R"( "pieces": ["[{\"a\":1,", "\"b\":\" é\"}", ",null]"]}})");
  EXPECT_EQ(next_text(), "{\"reply\":\"w-1\",\"ok\":[{\"a\":1,\"b\":\" é\"},null]}");
  send(R"({"call": 2, "window": "main", "cmd": "written", "args": {"ok": false, "pieces": ["\"no\""]}})");
  EXPECT_EQ(next_text(), R"({"reply":2,"err":"no"})");
  close_input();
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
}

TEST_F(HeadlessShellTest, MalformedLinesGetAnErrorLineAndTheShellGoesOn) {
  std::string deep_ok = R"({"call": 9, "window": "main", "cmd": "echo", "args": )";
  std::string deep_bad = deep_ok;
  for (int i = 0; i < 126; ++i) deep_ok += "[";
  deep_ok += "{}";
  for (int i = 0; i < 126; ++i) deep_ok += "]";
  deep_ok += "}";
  for (int i = 0; i < 127; ++i) deep_bad += "[";
  deep_bad += "{}";
  for (int i = 0; i < 127; ++i) deep_bad += "]";
  deep_bad += "}";

  struct Case {
    std::string line;
    std::string error_start;  // the start of the error text
    Json call;                // the id echoed with the error, if any
  };
  const std::vector<Case> cases = {
      {"not json", "line is not valid JSON", nullptr},
      {R"({"call": 1, "window": "main", "cmd": "echo"} trailing)", "line is not valid JSON", nullptr},
      {"[1, 2]", "line is not a JSON object", nullptr},
      {R"({"hello": 1})", "line has none of the members", nullptr},
      {R"({"call": 1.5, "window": "main", "cmd": "echo"})", "call: the id", nullptr},
      {R"({"call": 4, "cmd": "echo"})", "call: `window`", 4},
      {R"({"call": 4, "window": "main", "cmd": 7})", "call: `cmd`", 4},
      {R"({"call": 5, "window": "main", "cmd": "echo", "args": {}, "body_b64": ""})", "call: `args` and `body_b64`", 5},
      {R"({"call": 6, "window": "main", "cmd": "echo", "body_b64": "AAE"})", "call: `body_b64`", 6},
      {R"({"call": 6, "window": "main", "cmd": "echo", "body_b64": "A=AA"})", "call: `body_b64`", 6},
      {R"({"call": 7, "window": "main", "cmd": "echo", "headers": {"a": 1}})", "call: `headers`", 7},
      {R"({"page_load": "main", "phase": "middle"})", "page_load: `phase`", nullptr},
      {R"({"menu": 3})", "menu:", nullptr},
      {R"({"close_window": "nowhere"})", "close_window: no open window has that label", nullptr},
      {deep_bad, "line nests", nullptr},
      {std::string(R"({"menu": "a")") + '\0' + "}", "line contains a NUL byte", nullptr},
      {std::string(R"({"call": 8, "window": "main", "cmd": "echo", "args": "a)") + '\0' + "\"}",
       "line contains a NUL byte", nullptr},
      {"\xEF\xBB\xBF" R"({"call": 8, "window": "main", "cmd": "echo"})", "line starts with a byte-order mark", nullptr},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    send(c.line);
    Json out = next();
    ASSERT_TRUE(out.contains("error"));
    EXPECT_EQ(out["error"].get<std::string>().rfind(c.error_start, 0), 0u) << out.dump();
    EXPECT_EQ(out["error"].get<std::string>().find("nowhere"), std::string::npos);  // the input is never echoed
    if (c.call.is_null()) {
      EXPECT_FALSE(out.contains("call"));
    } else {
      EXPECT_EQ(out["call"], c.call);
    }
  }
  send("");  // blank lines are skipped without a line
  send(deep_ok);
  Json accepted = next();
  EXPECT_EQ(accepted["reply"], 9);
  EXPECT_TRUE(accepted.contains("ok"));
}

TEST_F(HeadlessShellTest, PageLoadsAndMenuClicksReachTheHandlersInOrder) {
  install_menu();
  start();
  send(R"({"page_load": "main", "phase": "started"})");
  send(R"({"page_load": "recovery", "phase": "finished"})");
  send(R"({"menu": "app.preferences"})");
  send(R"({"call": 1, "window": "main", "cmd": "echo"})");
  EXPECT_EQ(next()["reply"], 1);  // lines are handled in order, so the others ran before it
  std::lock_guard lock(mutex_);
  EXPECT_EQ(loads_, (std::vector<std::string>{"main:started", "recovery:finished"}));
  EXPECT_EQ(menus_, (std::vector<std::string>{"app.preferences"}));
}

TEST_F(HeadlessShellTest, EndOfInputWaitsForPendingAnswers) {
  start();
  send(R"({"call": 1, "window": "main", "cmd": "hold"})");
  send(R"({"call": 2, "window": "main", "cmd": "hold"})");
  close_input();
  // Answer the held calls from other threads once the loop has taken both.
  std::vector<IpcCall> calls = wait_for_held(2);
  std::thread first([&] { calls[0].reply(CallAnswer{true, "one"}); });
  first.join();
  EXPECT_EQ(next_text(), R"({"reply":1,"ok":"one"})");
  std::thread second([&] {
    calls[1].reply(CallAnswer{false, "two"});
    calls[1].reply(CallAnswer{true, "again"});  // a second answer is dropped
  });
  second.join();
  EXPECT_EQ(next_text(), R"({"reply":2,"err":"two"})");
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
}

TEST_F(HeadlessShellTest, AtTheEndOfInputCallsThatWaitOnInputAloneAreAnsweredAsAtAnExit) {
  start();
  send(R"({"call": 1, "window": "main", "cmd": "hold"})");
  send(R"({"call": 2, "window": "main", "cmd": "hold"})");
  send(R"({"call": 3, "window": "main", "cmd": "hold"})");
  std::vector<IpcCall> calls = wait_for_held(3);
  calls[0].waits_on_input(true);
  calls[1].waits_on_input(true);
  calls[1].waits_on_input(false);  // an ordinary open call again
  calls[2].waits_on_input(true);
  close_input();
  // A call answered while it waited on input counts no more; call 2 still holds the loop.
  calls[2].reply(CallAnswer{true, "three"});
  EXPECT_EQ(next_text(), R"({"reply":3,"ok":"three"})");
  calls[1].reply(CallAnswer{true, "two"});
  EXPECT_EQ(next_text(), R"({"reply":2,"ok":"two"})");
  // Only call 1 is left, and only a later line could end it.
  EXPECT_EQ(next_text(), R"({"reply":1,"err":"command hold ended without an answer"})");
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
  calls[0].waits_on_input(false);  // notes and answers after the end change nothing
  calls[0].reply(CallAnswer{true, "late"});
}

TEST_F(HeadlessShellTest, ACallDroppedUnansweredIsAnsweredWithAnError) {
  start();
  send(R"({"call": 1, "window": "main", "cmd": "hold"})");
  wait_for_held(1).clear();
  EXPECT_EQ(next_text(), R"({"reply":1,"err":"command hold ended without an answer"})");
}

TEST_F(HeadlessShellTest, ClosingTheLastWindowAsksToExit) {
  WindowSpec window;
  window.label = "main";
  window.page = "index.html";
  window.title = "Palisor";
  window.width = 1200;
  window.height = 800;
  window.min_width = 680;
  window.min_height = 540;
  ASSERT_TRUE(shell_->create_window(window));
  EXPECT_EQ(next_text(),
            R"({"window_created":"main","page":"index.html","title":"Palisor","width":1200.0,"height":800.0,)"
            R"("min_width":680.0,"min_height":540.0,"resizable":true,"centered":true})");
  EXPECT_FALSE(shell_->create_window(window));
  shell_->show_error_box("Title", "Text");
  EXPECT_EQ(next_text(), R"({"message_box":{"title":"Title","text":"Text"}})");

  allow_exit_ = false;
  start(false);
  send(R"({"close_window": "main"})");
  EXPECT_EQ(next_text(), R"({"window_closed":"main"})");
  EXPECT_EQ(next_text(), R"({"exit_refused":true})");
  EXPECT_TRUE(shell_->window_labels().empty());
  allow_exit_ = true;
  send(R"({"exit_request": true})");
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(exit_requests_.load(), 2);
}

TEST_F(HeadlessShellTest, OnlyOpenWindowsMayCall) {
  start();
  send(R"({"call": 1, "window": "other", "cmd": "hold"})");
  EXPECT_EQ(next_text(), R"({"error":"call: no open window has that label","call":1})");
  send(R"({"call": 2, "window": "recovery", "cmd": "echo"})");
  EXPECT_EQ(next()["reply"], 2);
  send(R"({"close_window": "recovery"})");
  EXPECT_EQ(next_text(), R"({"window_closed":"recovery"})");
  send(R"({"call": 3, "window": "recovery", "cmd": "hold"})");
  EXPECT_EQ(next_text(), R"({"error":"call: no open window has that label","call":3})");
  send(R"({"call": 4, "window": "main", "cmd": "echo"})");
  EXPECT_EQ(next()["reply"], 4);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(held_.empty());  // the refused calls never reached the program
}

// A line just over the bound (its strings counted as they decode) is refused once, as it arrives,
// with the reply of the call its start names, or in words saying that no id stood there; a text as
// long as a call's may be reaches its command whatever its escapes: 64 MiB of quotes take 128 MiB
// of line, of \u0041 384 MiB. The shell goes on after each.
TEST_F(HeadlessShellTest, ALineOverTheBoundIsRefusedWithItsCallsIdAndATextWithinItArrivesWhateverItsEscapes) {
  struct Case {
    const char* name;
    std::string head;
    std::string unit;  // written `count` times after the head
    std::size_t count;
    std::string tail;
    std::string answer;
  };
  const Case cases[] = {
      {"a call's id at its start", R"({"call": 1, "window": "main", "cmd": "echo", "args": ")", "a",
       kHeadlessMaxLineBytes, R"("})", R"({"reply":1,"err":"command echo was not run: its line is longer than 65 MiB"})"},
      {"its id after its arguments", R"({"args": ")", "a", kHeadlessMaxLineBytes,
       R"(", "call": 2, "window": "main", "cmd": "echo"})",
       R"({"error":"line is longer than 65 MiB; no call, request or shell_op id stands in its first 4 KiB before )"
       R"(its other members"})"},
      {"a figure of quotes within the bound", R"({"call": 3, "window": "main", "cmd": "text_size", "args": {"text": ")",
       R"(\")", kMaxCallTextBytes, R"("}})", R"({"reply":3,"ok":67108864})"},
      {"a text of \\u escapes within the bound", R"({"call": 4, "window": "main", "cmd": "text_size", "args": {"text": ")",
       R"(\u0041)", kMaxCallTextBytes, R"("}})", R"({"reply":4,"ok":67108864})"},
  };
  start();
  for (const Case& c : cases) {
    std::thread writer([&] {
      std::string piece = c.head;
      const auto flush = [&](bool last) {
        if (!last && piece.size() < (1u << 20)) return true;
        for (std::size_t done = 0; done < piece.size();) {
          const ssize_t n = ::write(in_[1], piece.data() + done, piece.size() - done);
          if (n <= 0) return false;
          done += static_cast<std::size_t>(n);
        }
        piece.clear();
        return true;
      };
      for (std::size_t i = 0; i < c.count; ++i) {
        piece += c.unit;
        if (!flush(false)) return;
      }
      piece += c.tail + "\n";
      (void)flush(true);
    });
    EXPECT_EQ(next_text(), c.answer) << c.name;
    writer.join();
    send(R"({"call": 9, "window": "main", "cmd": "echo"})");
    EXPECT_EQ(next()["reply"], 9) << c.name;
  }
}

// With 64 calls unanswered the reader still reads: a page load is acted on, a further call is
// answered at once without running, and once an answer came a call runs again.
TEST_F(HeadlessShellTest, PastSixtyFourUnansweredCallsAFurtherCallIsAnsweredAtOnce) {
  start();
  for (int i = 0; i < 64; ++i) send(R"({"call": )" + std::to_string(i) + R"(, "window": "main", "cmd": "hold"})");
  std::vector<IpcCall> calls = wait_for_held(64);
  send(R"({"page_load": "main", "phase": "started"})");
  send(R"({"call": 64, "window": "main", "cmd": "hold"})");
  EXPECT_EQ(next_text(), R"({"reply":64,"err":"command hold was not run: 64 calls are waiting for their answers; )"
                         R"(send it again once one of them is answered"})");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(loads_, std::vector<std::string>{"main:started"});
    EXPECT_TRUE(held_.empty());
  }
  calls[0].reply(CallAnswer{true, nullptr});
  EXPECT_EQ(next_text(), R"({"reply":0,"ok":null})");
  send(R"({"call": 65, "window": "main", "cmd": "hold"})");
  EXPECT_EQ(wait_for_held(1).size(), 1u);
}

TEST_F(HeadlessShellTest, TheNextLineWaitsWhileUnansweredCallsHoldSixtyFourMiB) {
  start();
  const auto call_of = [](int id, std::size_t fill) {
    return R"({"call": )" + std::to_string(id) + R"(, "window": "main", "cmd": "hold", "args": ")" +
           std::string(fill, 'x') + R"("})";
  };
  std::thread writer([&] {
    send(call_of(1, 40u << 20));
    send(call_of(2, 30u << 20));  // 70 MiB with the first: it waits for the first answer
  });
  std::vector<IpcCall> first = wait_for_held(1);
  writer.join();
  wait_until_the_loop_turned_past_the_input();
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(held_.empty());
  }
  first[0].reply(CallAnswer{true, 1});
  EXPECT_EQ(next_text(), R"({"reply":1,"ok":1})");
  std::vector<IpcCall> second = wait_for_held(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::get<Json>(second[0].payload).get_ref<const std::string&>().size(), 30u << 20);
}

TEST_F(HeadlessShellTest, AnExitAnswersEveryCallStillRunningBeforeTheExitLine) {
  start();
  send(R"({"call": 1, "window": "main", "cmd": "hold"})");
  send(R"({"call": "b", "window": "main", "cmd": "hold"})");
  std::vector<IpcCall> calls = wait_for_held(2);
  calls[0].reply(CallAnswer{true, "done"});
  EXPECT_EQ(next_text(), R"({"reply":1,"ok":"done"})");
  send(R"({"exit_request": true})");
  EXPECT_EQ(next_text(), R"({"reply":"b","err":"command hold ended without an answer"})");
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
  calls[1].reply(CallAnswer{true, "late"});  // a task that ends after the exit writes nothing
  calls.clear();
  shell_.reset();
  ::close(out_[1]);
  out_[1] = -1;
  EXPECT_EQ(next_text(), "");
}

TEST_F(HeadlessShellTest, ExitsAskTheProgramFirstAndARestartEndsWithItsOwnLine) {
  start();
  allow_exit_ = false;
  std::thread([this] { shell_->exit(4); }).join();
  EXPECT_EQ(next_text(), R"({"exit_refused":true})");
  send(R"({"exit_request": true})");
  EXPECT_EQ(next_text(), R"({"exit_refused":true})");
  EXPECT_EQ(restart_requests_.load(), 0);
  // The restart raises the event too and goes on although it is refused.
  std::thread([this] { shell_->restart(); }).join();
  EXPECT_EQ(next_text(), R"({"restarting":true})");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(exit_requests_.load(), 3);
  EXPECT_EQ(restart_requests_.load(), 1);
  EXPECT_TRUE(shell_->restart_requested());
}

TEST_F(HeadlessShellTest, CloseGuardsAndWindowRequests) {
  start();
  bool may_close = false;
  shell_->on_close_requested("recovery", [&] { return may_close; });
  send(R"({"close_window": "recovery"})");
  EXPECT_EQ(next_text(), R"({"close_refused":"recovery"})");
  EXPECT_EQ(shell_->window_labels(), (std::vector<std::string>{"main", "recovery"}));
  may_close = true;
  send(R"({"close_window": "recovery"})");
  EXPECT_EQ(next_text(), R"({"window_closed":"recovery"})");

  EXPECT_TRUE(shell_->unminimize_window("main"));
  EXPECT_TRUE(shell_->show_window("main"));
  EXPECT_TRUE(shell_->focus_window("main"));
  EXPECT_EQ(next_text(), R"({"window_unminimized":"main"})");
  EXPECT_EQ(next_text(), R"({"window_shown":"main"})");
  EXPECT_EQ(next_text(), R"({"window_focused":"main"})");
  for (auto request : {&HeadlessShell::unminimize_window, &HeadlessShell::show_window, &HeadlessShell::focus_window}) {
    const auto refused = ((*shell_).*request)("recovery");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no open window has that label");
  }
  // A window made again under the label of a guarded one has no guard.
  WindowSpec again;
  again.label = "recovery";
  ASSERT_TRUE(shell_->create_window(again));
  EXPECT_EQ(next()["window_created"], "recovery");
  may_close = false;
  send(R"({"close_window": "recovery"})");
  EXPECT_EQ(next_text(), R"({"window_closed":"recovery"})");
  send(R"({"exit_request": true})");
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
}

TEST_F(HeadlessShellTest, ExitFromAnotherThreadEndsTheLoopWithItsCode) {
  start();
  std::thread([this] { shell_->exit(3); }).join();
  EXPECT_EQ(next_text(), R"({"exit":3})");
  EXPECT_EQ(finish(), 3);
}

TEST_F(HeadlessShellTest, ALongLinesAnswerIsWrittenBeforeItsCallReturns) {
  start();
  auto release = [this] {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    held_changed_.notify_all();
  };
  // A line of 1 MiB or more: its answer reaches the output while the call is still on the loop.
  send(R"({"call":1,"window":"main","cmd":"answer_then_wait","args":{"fill":")" + std::string(1u << 20, 'x') +
       R"("}})");
  pollfd out{out_[0], POLLIN, 0};
  const int ready = ::poll(&out, 1, 30'000);  // a bound on a wait that would otherwise never end
  release();
  ASSERT_EQ(ready, 1) << "the answer waited for the call to return";
  EXPECT_EQ(next_text(), R"({"reply":1,"ok":null})");
  close_input();
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
}

TEST_F(HeadlessShellTest, AnEmitFailsOnceTheOutputIsClosed) {
  OrderedJson payload;
  payload["n"] = 1;
  ASSERT_TRUE(shell_->emit("tick", payload));
  EXPECT_EQ(next_text(), R"({"event":"tick","payload":{"n":1}})");

  ::close(out_[0]);  // the reader of the output is gone: the next write breaks the pipe
  out_[0] = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sent = shell_->emit("tick", payload, "main");
    ASSERT_FALSE(sent.has_value()) << "attempt " << attempt;
    EXPECT_EQ(sent.error(), "headless shell: the output is closed; event tick was not written");
  }
}

TEST_F(HeadlessShellTest, LinesFromConcurrentWritersStayWhole) {
  start();
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  const std::string big(3000, 'x');  // longer than one atomic pipe write would guarantee alone
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        OrderedJson payload;
        payload["n"] = i;
        payload["fill"] = big;
        shell_->emit("tick", payload, t % 2 == 0 ? std::optional<std::string>("main") : std::nullopt);
      }
    });
  }
  int events = 0;
  while (events < kThreads * kEvents) {
    Json line = next();
    ASSERT_EQ(line["event"], "tick");
    ASSERT_EQ(line["payload"]["fill"], big);
    ++events;
  }
  for (auto& w : writers) w.join();
}

TEST_F(HeadlessShellTest, WritesTheMenuAndEachChangeAndTakesOnlyClicksAUserCouldMake) {
  install_menu();
  start();
  send(R"({"menu_snapshot": true})");
  EXPECT_EQ(next_text(),
            "{\"menu_snapshot\":[{\"id\":\"menu.file\",\"kind\":\"submenu\",\"label\":\"File\",\"enabled\":true,"
            "\"accelerator\":null,\"entries\":["
            "{\"id\":\"app.preferences\",\"kind\":\"item\",\"label\":\"Settings\u2026\",\"enabled\":true,\"accelerator\":\"CmdOrCtrl+,\"},"
            "{\"id\":\"off\",\"kind\":\"item\",\"label\":\"Off\",\"enabled\":false,\"accelerator\":null},"
            "{\"id\":\"mark\",\"kind\":\"check\",\"label\":\"Mark\",\"enabled\":true,\"accelerator\":null,\"checked\":false},"
            "{\"id\":\"auto.1\",\"kind\":\"separator\",\"label\":\"\",\"enabled\":true,\"accelerator\":null},"
            "{\"id\":\"auto.2\",\"kind\":\"standard\",\"label\":\"Copy\",\"enabled\":true,\"accelerator\":null,\"role\":\"copy\"},"
            "{\"id\":\"locked\",\"kind\":\"submenu\",\"label\":\"Locked\",\"enabled\":false,\"accelerator\":null,\"entries\":["
            "{\"id\":\"inside\",\"kind\":\"item\",\"label\":\"Inside\",\"enabled\":true,\"accelerator\":null}]}]}]}");
  for (const char* refused : {"off", "inside", "locked", "auto.1", "nothing", "menu.file"}) {
    send(std::string(R"({"menu": ")") + refused + "\"}");
    EXPECT_EQ(next_text(), R"({"error":"menu: no enabled entry of the application menu has that id"})") << refused;
  }
  send(R"({"menu": "mark"})");
  EXPECT_EQ(next_text(), R"({"menu_op":"set_checked","id":"mark","checked":true})");
  send(R"({"menu": "auto.2"})");
  ASSERT_TRUE(shell_->menus().set_enabled(locked_, true));
  EXPECT_EQ(next_text(), R"({"menu_op":"set_enabled","id":"locked","enabled":true})");
  send(R"({"menu": "inside"})");
  send(R"({"call": 1, "window": "main", "cmd": "echo"})");
  EXPECT_EQ(next()["reply"], 1);  // the click was handled before the menu changes again
  ASSERT_TRUE(shell_->menus().remove(file_, locked_));
  EXPECT_EQ(next_text(), R"({"menu_op":"remove","menu":"menu.file","id":"locked"})");
  send(R"({"menu": "inside"})");
  EXPECT_EQ(next_text(), R"({"error":"menu: no enabled entry of the application menu has that id"})");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(menus_, (std::vector<std::string>{"mark", "auto.2", "inside"}));
}

TEST_F(HeadlessShellTest, AClickWithoutAMenuIsRefused) {
  start();
  send(R"({"menu": "app.preferences"})");
  EXPECT_EQ(next_text(), R"({"error":"menu: no application menu is installed"})");
  send(R"({"menu_snapshot": 1})");
  EXPECT_EQ(next_text(), R"({"menu_snapshot":[]})");
}

TEST_F(HeadlessShellTest, APopupClosesOnAChoiceADismissalOrItsWindow) {
  install_menu();
  start();
  std::atomic<int> closed{0};
  // Pops the File menu up from the main thread; answers the shell's refusal, if any.
  auto popup = [&](const std::string& window, int x, int y) {
    std::promise<std::expected<void, std::string>> shown;
    auto result = shown.get_future();
    shell_->post_to_main([&, window, x, y] {
      shown.set_value(shell_->popup_menu(window, file_, x, y, [&closed] { ++closed; }));
    });
    return result.get();
  };
  ASSERT_TRUE(popup("main", 10, -30));
  EXPECT_EQ(next_text(), R"({"popup":{"window":"main","menu":"menu.file","x":10,"y":-30}})");
  EXPECT_EQ(popup("main", 0, 0).error(), "a popup menu is open already");
  send(R"({"menu": "off"})");  // a refused choice leaves it open
  EXPECT_EQ(next()["error"], "menu: no enabled entry of the application menu has that id");
  EXPECT_EQ(closed.load(), 0);
  send(R"({"menu": "app.preferences"})");
  send(R"({"popup_closed": true})");
  EXPECT_EQ(next_text(), R"({"error":"popup_closed: no popup menu is open"})");
  EXPECT_EQ(closed.load(), 1);

  ASSERT_TRUE(popup("recovery", 1, 2));
  EXPECT_EQ(next()["popup"]["window"], "recovery");
  send(R"({"popup_closed": true})");
  send(R"({"popup_closed": true})");  // answered once the first has closed it
  EXPECT_EQ(next()["error"], "popup_closed: no popup menu is open");
  ASSERT_TRUE(popup("recovery", 3, 4));
  EXPECT_EQ(next()["popup"]["x"], 3);
  EXPECT_EQ(closed.load(), 2);
  send(R"({"close_window": "recovery"})");
  EXPECT_EQ(next_text(), R"({"window_closed":"recovery"})");
  EXPECT_EQ(popup("recovery", 0, 0).error(), "no open window has that label");
  EXPECT_EQ(closed.load(), 3);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(menus_, std::vector<std::string>{"app.preferences"});
  }

  // A popup still open when the loop ends is dropped without its closed function running.
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  std::promise<void> shown;
  shell_->post_to_main([&, held = std::move(dropped)]() mutable {
    EXPECT_TRUE(shell_->popup_menu("main", file_, 0, 0, [held = std::move(held), &closed] { ++closed; }));
    shown.set_value();
  });
  shown.get_future().get();
  EXPECT_TRUE(next().contains("popup"));
  shell_->exit(0);
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(closed.load(), 3);
  EXPECT_TRUE(watch.expired());
}

TEST_F(HeadlessShellTest, TheEndOfInputDismissesAnOpenPopup) {
  install_menu();
  start();
  std::atomic<int> closed{0};
  std::promise<void> shown;
  shell_->post_to_main([&] {
    EXPECT_TRUE(shell_->popup_menu("main", file_, 0, 0, [&closed] { ++closed; }));
    shown.set_value();
  });
  shown.get_future().get();
  EXPECT_TRUE(next().contains("popup"));
  close_input();
  EXPECT_EQ(next_text(), R"({"exit":0})");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(closed.load(), 1);
}

}  // namespace
}  // namespace palisor::shell
