// The headless shell's reader with a bound of its own (64 KiB), against a loop that takes lines as
// they come or one held until all of the input was written: a line that decodes to the bound
// reaches the loop whole, whatever its form (escaped quotes, `\u0041`, `\u0001`, surrogate pairs
// and halves alone, letters, white space, short members), and one byte more is refused as it
// arrives with the id of its call, the lines before and after it taken whole and in order.
#include "platform/shell/headless_input.hpp"
#include "platform/shell/input_lines.hpp"
#include "platform/shell/line_json_parser.hpp"

#include "headless_pipes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace palisor::shell {
namespace {

using nlohmann::json;

constexpr std::size_t kBound = 64u << 10;
// Only so that something the reader never does ends the test instead of hanging it.
constexpr auto kLostInput = std::chrono::seconds(30);

// The loop: takes the whole lines as they come once it takes at all, reads each as the loop does
// (compacted), and keeps the refusals.
class TakingLoop final : public HeadlessInput::Listener {
 public:
  explicit TakingLoop(bool takes) : takes_(takes) {}

  HeadlessInput* input = nullptr;

  void input_came() override {
    std::lock_guard lock(mutex_);
    if (takes_) take();
    changed_.notify_all();
  }
  CommandExitRole exit_role(const std::string&) const override { return CommandExitRole::None; }
  bool window_open(const std::string&) const override { return true; }
  void exit_line(bool) override {}
  void refused(const std::vector<OrderedJson>& lines) override {
    std::lock_guard lock(mutex_);
    for (const OrderedJson& line : lines) refusals_.push_back(json::parse(line.dump()));
    changed_.notify_all();
  }

  // The loop takes from now on, beginning with what waits.
  void release() {
    std::lock_guard lock(mutex_);
    takes_ = true;
    take();
  }
  // Waits for a refusal while the input goes on.
  bool refusal_came() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLostInput, [&] { return !refusals_.empty(); });
  }
  // Waits for the end of the input; answers the lines read (each as its value) and the refusals.
  std::pair<std::vector<json>, std::vector<json>> until_the_end() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kLostInput, [&] { return ended_; })) << "the input's end never came";
    return {read_, refusals_};
  }

 private:
  void take() {
    while (input->take(lines_, ended_)) {
      while (auto line = lines_.next()) {
        json value;
        EXPECT_TRUE(parse_line_json(line->text, 128, value, LineText::Compacted)) << line->text.substr(0, 200);
        read_.push_back(std::move(value));
        lines_.pop();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool takes_;
  bool ended_ = false;
  InputLines lines_;
  std::vector<json> read_;
  std::vector<json> refusals_;
};

struct Form {
  const char* name;
  std::string before;  // after "args":
  std::string unit;
  std::size_t unit_decodes;
  std::string after;
};

const Form kForms[] = {
    {"escaped quotes", "\"", R"(\")", 1, "\""},
    {"\\u0041", "\"", R"(\u0041)", 1, "\""},
    {"\\u0001", "\"", R"(\u0001)", 1, "\""},
    {"surrogate pairs", "\"", R"(\ud83d\ude00)", 4, "\""},
    {"halves alone", "\"", R"(\ude00)", 3, "\""},
    {"letters", "\"", "a", 1, "\""},
    {"white space", "", " ", 1, "{}"},
    {"short members", "{", R"("a":1,)", 6, R"("a":1})"},
};

// A call line of the form that decodes to `decodes` bytes: its units, then spaces to make it up.
std::string form_line(int id, const Form& form, std::size_t decodes) {
  const std::string head = R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":"echo","args":)" + form.before;
  const std::string tail = form.after + "}";
  const std::size_t units = (decodes - head.size() - tail.size()) / form.unit_decodes;
  std::string line = head;
  line.reserve(head.size() + units * form.unit.size() + tail.size() + form.unit_decodes);
  for (std::size_t i = 0; i < units; ++i) line += form.unit;
  line += form.after;
  line.append(decodes - head.size() - tail.size() - units * form.unit_decodes, ' ');
  return line + "}";
}

json call(int id) { return json{{"call", id}, {"window", "main"}, {"cmd", "echo"}}; }

// The line as the reader reads it written as it came (a surrogate half alone is U+FFFD).
json as_json(const std::string& line) {
  json value;
  EXPECT_TRUE(parse_line_json(line, 128, value));
  return value;
}

// A reader on pipes, started, with its loop: one that takes as lines come, or one held until
// released.
struct Reader {
  Reader(bool held, std::size_t bound) : loop(!held), input(pipes.shell_in(), loop, bound) {
    loop.input = &input;
    input.start();
  }
  TakingLoop loop;
  testing::HeadlessPipes pipes;
  HeadlessInput input;
};

TEST(HeadlessInputTest, ALineWithinTheBoundReachesTheLoopWholeAndOneLongerIsRefusedWithItsId) {
  for (const bool held : {false, true}) {
    for (const Form& form : kForms) {
      for (const std::size_t decodes : {kBound, kBound + 1}) {
        SCOPED_TRACE(std::string(form.name) + (held ? ", the loop held" : ", the loop taking") +
                     (decodes > kBound ? ", past the bound" : ", at the bound"));
        const std::string line = form_line(2, form, decodes);
        Reader reader(held, kBound);
        reader.pipes.send(call(1));
        reader.pipes.send_text(line + "\n");
        reader.pipes.send(call(3));
        reader.pipes.close_input();
        if (held) reader.loop.release();
        const auto [read, refusals] = reader.loop.until_the_end();
        std::vector<json> expected_read = {call(1), call(3)};
        std::vector<json> expected_refusals;
        if (decodes > kBound) {
          expected_refusals.push_back(
              json{{"reply", 2}, {"err", "command echo was not run: its line is longer than 65 MiB"}});
        } else {
          expected_read.insert(expected_read.begin() + 1, as_json(line));
        }
        EXPECT_EQ(read, expected_read);
        EXPECT_EQ(refusals, expected_refusals);
      }
    }
  }
}

// A line is refused as soon as it decodes to more than the bound, before its end has come: what
// was kept of it goes then, and the rest of it is dropped up to its line feed.
TEST(HeadlessInputTest, ALineIsRefusedAsItPassesTheBoundBeforeItsEnd) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the loop held" : "the loop taking");
    const std::string line = form_line(2, kForms[0], 2 * kBound);
    Reader reader(held, kBound);
    reader.pipes.send(call(1));
    reader.pipes.send_text(line.substr(0, line.size() / 2));
    ASSERT_TRUE(reader.loop.refusal_came()) << "the line past its bound was kept while its end had not come";
    reader.pipes.send_text(line.substr(line.size() / 2) + "\n");
    reader.pipes.send(call(3));
    reader.pipes.close_input();
    if (held) reader.loop.release();
    const auto [read, refusals] = reader.loop.until_the_end();
    EXPECT_EQ(read, (std::vector<json>{call(1), call(3)}));
    EXPECT_EQ(refusals.size(), 1u);
  }
}

// A loop that took every whole line waits for the line begun, however long: the reader reads on
// without counting the loop held, so the lines right behind a line of 2 MiB are kept, not refused
// as lines past a full backlog.
TEST(HeadlessInputTest, TheLinesBehindALongLineTheLoopWaitsForAreKept) {
  Reader reader(false, kHeadlessMaxLineBytes);
  std::string lines = form_line(1, kForms[5], 2u << 20) + "\n";
  for (int id = 2; id <= 20; ++id) lines += form_line(id, kForms[5], 64u << 10) + "\n";
  reader.pipes.send_text(lines);
  reader.pipes.close_input();
  const auto [read, refusals] = reader.loop.until_the_end();
  EXPECT_EQ(read.size(), 20u);
  EXPECT_TRUE(refusals.empty()) << refusals.front().dump();
}

// A line cut by the end of the input is the last line when it is within the bound, and refused
// when it is not; a line refused before the end leaves nothing of it behind.
TEST(HeadlessInputTest, ALineCutByTheEndIsTakenOrRefusedByWhatItDecodesTo) {
  const Form& quotes = kForms[0];
  for (const std::size_t decodes : {kBound, kBound + 1}) {
    SCOPED_TRACE(decodes > kBound ? "past the bound" : "at the bound");
    const std::string line = form_line(2, quotes, decodes);
    Reader reader(true, kBound);
    reader.pipes.send(call(1));
    reader.pipes.send_text(line);
    reader.pipes.close_input();
    reader.loop.release();
    const auto [read, refusals] = reader.loop.until_the_end();
    if (decodes > kBound) {
      EXPECT_EQ(read, std::vector<json>{call(1)});
      EXPECT_EQ(refusals, (std::vector<json>{
                              {{"reply", 2}, {"err", "command echo was not run: its line is longer than 65 MiB"}}}));
    } else {
      EXPECT_EQ(read, (std::vector<json>{call(1), as_json(line)}));
      EXPECT_TRUE(refusals.empty());
    }
  }
}

}  // namespace
}  // namespace palisor::shell
