// The line loop in-process, with scripted streams and engines: forwarding, back-pressure, and the
// mapping of the writer's and the reader's ends to the result.
#include "helper/main_loop.hpp"

#include "helper/line_source.hpp"
#include "asio_runtime.hpp"
#include "temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace palisor::ble_helper::helper {
namespace {

using namespace std::chrono_literals;

// Hands out the given lines, then the end of input; counts the reads.
class ScriptedInput final : public LineSource {
 public:
  explicit ScriptedInput(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  // The read is counted before its item is returned, and the end of input counts as well: three
  // lines give four reads. Further calls keep returning the end.
  ReadItem next() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    changed_.notify_all();
    if (reads_ > lines_.size()) return EndOfInput{};
    return Line{lines_[reads_ - 1]};
  }
  std::size_t reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Blocks without a time limit until the loop has asked for that many items, so the count must be
  // one the loop does reach.
  void wait_for_reads(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ >= count; });
  }

 private:
  std::vector<std::string> lines_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reads_ = 0;
};

// Records the lines written; blocks every write while closed; may fail or throw instead.
class ScriptedOutput final : public wire::OutputPort {
 public:
  // A closed output holds the caller here, which stands for a stalled reader of standard output.
  // Once open, a set exception wins over a set error, and a line is recorded only when neither
  // applies.
  std::expected<void, wire::IoError> write_all(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    if (throw_text_) throw std::runtime_error(*throw_text_);
    if (fail_) return std::unexpected(*fail_);
    lines_.emplace_back(bytes);
    return {};
  }
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  // Neither this setter nor the next takes the lock, so both must be called before the loop starts
  // writing.
  void fail_with(wire::IoError error) { fail_ = std::move(error); }
  void throw_with(std::string text) { throw_text_ = std::move(text); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::optional<wire::IoError> fail_;
  std::optional<std::string> throw_text_;
  std::vector<std::string> lines_;
};

// Keeps every command it takes; ends on the closed channel, or at once when told to.
class RecordingEngine final : public engine::Engine {
 public:
  // With `end_at_once` the coroutine returns on its first step and its command receiver goes with
  // it, which plays an engine that ended before the input did.
  explicit RecordingEngine(bool end_at_once = false) : end_at_once_(end_at_once) {}
  asio::awaitable<void> run(engine::EventSender events, engine::CommandReceiver commands) override {
    if (end_at_once_) co_return;
    for (;;) {
      // An empty optional is the closed channel. The lock is taken only after this suspension
      // point, so it is never held while the coroutine waits.
      std::optional<wire::HelperCommand> command = co_await commands.async_receive(asio::use_awaitable);
      if (!command) break;
      std::lock_guard lock(mutex_);
      taken_.push_back(std::move(*command));
    }
    events.reset();
  }
  std::vector<wire::HelperCommand> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  bool end_at_once_;
  std::mutex mutex_;
  std::vector<wire::HelperCommand> taken_;
};

// Runs the whole line loop on a real runtime with the scripted ends, and gives the test its result
// as a future.
class MainLoop : public ::testing::Test {
 protected:
  // The streams and the engine are passed by reference, so they must live until the loop has
  // finished with them. The promise is shared because the completion handler runs after this
  // function has returned.
  std::future<std::expected<void, HelperError>> start(LineSource& in, wire::OutputPort& out, engine::Engine& engine) {
    auto done = std::make_shared<std::promise<std::expected<void, HelperError>>>();
    auto future = done->get_future();
    asio::co_spawn(runtime_.io(), helper_async_main(HelperIo{in, out}, engine, rt::random_start()),
                   [done](std::exception_ptr e, std::expected<void, HelperError> r) {
                     // An exception that leaves the loop comes out of the future's get() and fails
                     // the test there.
                     if (e) done->set_exception(e);
                     else done->set_value(std::move(r));
                   });
    return future;
  }

  testing::AsioRuntime runtime_;
};

// A line of an unknown type yields one warning event and no command, so the tests can count output
// lines by the number of these.
const std::string kBogus = R"({"type":"bogus"})";

TEST_F(MainLoop, ForwardsCommandsInOrderAndStopsReadingAtShutdown) {
  // A blank line, a command written as an array and a line after the shutdown are mixed in. The
  // blank one yields neither a command nor a warning, and a missing pin becomes an empty optional.
  ScriptedInput in({R"({"type":"set_pin","device_id":"d"})", "  ", R"(["forget","d"])", R"({"type":"list_paired"})",
                    R"({"type":"shutdown"})", R"({"type":"start_pairing"})"});
  ScriptedOutput out;
  RecordingEngine engine;
  EXPECT_TRUE(start(in, out, engine).get());
  EXPECT_EQ(engine.taken(), (std::vector<wire::HelperCommand>{wire::SetPin{"d", std::nullopt}, wire::Forget{"d"},
                                                               wire::ListPaired{}}));
  // The shutdown is the fifth line; the sixth is never read.
  EXPECT_EQ(in.reads(), 5u);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"{\"type\":\"ready\"}\n"});
}

TEST_F(MainLoop, CommandsAfterTheEngineEndedAreDroppedAndTheLoopGoesOn) {
  ScriptedInput in({R"({"type":"list_paired"})", kBogus, R"({"type":"start_pairing"})"});
  ScriptedOutput out;
  RecordingEngine engine(true);
  EXPECT_TRUE(start(in, out, engine).get());
  EXPECT_EQ(in.reads(), 4u);  // every line and the end of input
  // "ready" and the warning for the bogus line. The two valid commands had no engine to go to and
  // left no output.
  EXPECT_EQ(out.lines().size(), 2u);
}

TEST_F(MainLoop, AStalledStdoutStopsTheReadingAtSixtyFourQueuedEventsAndLosesNothing) {
  std::vector<std::string> lines(100, kBogus);
  ScriptedInput in(lines);
  ScriptedOutput out;
  // Closed before the start, so that even the "ready" line gets stuck.
  out.set_open(false);
  RecordingEngine engine;
  auto result = start(in, out, engine);
  // "ready" is held in the blocked write, 64 warnings fill the channel and the 65th waits to go in.
  in.wait_for_reads(65);
  // Real time in which a loop without back-pressure would read on; the count must still be 65
  // afterwards.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(in.reads(), 65u);
  out.set_open(true);
  ASSERT_TRUE(result.get());
  const auto written = out.lines();
  // The "ready" line and one warning for each of the 100 inputs, those held back included.
  ASSERT_EQ(written.size(), 101u);
  EXPECT_EQ(written[0], "{\"type\":\"ready\"}\n");
  for (std::size_t i = 1; i < written.size(); ++i) EXPECT_NE(written[i].find("unknown variant, expected"), std::string::npos);
}

TEST_F(MainLoop, TheWritersEndDecidesTheResultBeforeTheReader) {
  // `fail` and `panic` script the writer, `input` the reader; a row sets at most one of the first
  // two.
  struct Case {
    const char* name;
    std::optional<wire::IoError> fail;
    std::optional<std::string> panic;
    std::vector<std::string> input;
    std::expected<void, HelperError> result;
  };
  // In the second row the input is invalid UTF-8 too, so both sides have an error and the writer's
  // must be the one returned. The last row has a good writer, and the reader's error comes
  // through.
  const Case cases[] = {
      {"broken pipe is success", wire::os_error(EPIPE), std::nullopt, {kBogus}, {}},
      {"other write error", wire::os_error(EIO), std::nullopt, {"\xff"},
       std::unexpected(HelperError{"failed writing helper stdout", {"Input/output error (os error 5)"}})},
      {"writer panics", std::nullopt, "disk on fire", {kBogus},
       std::unexpected(HelperError{"stdout writer task failed", {"task panicked: disk on fire"}})},
      {"read error after a good writer", std::nullopt, std::nullopt, {"\xc3"},
       std::unexpected(HelperError{"failed reading helper stdin", {"stream did not contain valid UTF-8"}})},
  };
  // A loop that returns at the writer's end may leave a read running on the stdin thread: the
  // sources outlive the test.
  static std::deque<ScriptedInput> inputs;
  for (const auto& c : cases) {
    // A deque does not move its elements when it grows at the end, so references to earlier inputs
    // stay valid, and the elements need not be movable, which a mutex member rules out.
    ScriptedInput& in = inputs.emplace_back(c.input);
    ScriptedOutput out;
    if (c.fail) out.fail_with(*c.fail);
    if (c.panic) out.throw_with(*c.panic);
    RecordingEngine engine;
    EXPECT_EQ(start(in, out, engine).get(), c.result) << c.name;
  }
}

// A single cause stands without a number; two or more are numbered from 0.
TEST(ErrorReport, NumbersTheCausesOnlyWhenThereAreSeveral) {
  EXPECT_EQ(error_report(HelperError{"failed reading helper stdin", {"stream did not contain valid UTF-8"}}),
            "Error: failed reading helper stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n");
  EXPECT_EQ(error_report(HelperError{"stdout writer task failed", {"first", "second"}}),
            "Error: stdout writer task failed\n\nCaused by:\n    0: first\n    1: second\n");
}

TEST(FdLineSource, SplitsAtLfRefusesOverlongLinesAndEndsWithALastPartialLine) {
  testing::TempDir dir;
  const auto path = dir.path() / "input";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is opened for reading.
  std::ofstream(path, std::ios::binary) << "a\r\n\n" << std::string(20000, 'x') << "\nc";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdLineSource source(fd, 8);  // a regular file works as standard input
  // Only the LF is removed; a CR before it stays in the line.
  EXPECT_EQ(std::get<Line>(source.next()).bytes, "a\r");
  // An empty line is still a line and must not be taken for the end of the input.
  EXPECT_EQ(std::get<Line>(source.next()).bytes, "");
  // The overlong line is reported once and skipped up to its LF, so the next call returns "c" and
  // not the rest of the x's.
  EXPECT_TRUE(std::holds_alternative<LineTooLong>(source.next()));
  // Bytes without a closing LF are handed out as a last line before the end is reported.
  EXPECT_EQ(std::get<Line>(source.next()).bytes, "c");
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(source.next()));
  ::close(fd);
}

}  // namespace
}  // namespace palisor::ble_helper::helper
