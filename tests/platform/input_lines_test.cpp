// The headless shell's input buffer over a real pipe: lines split across reads, the unterminated
// rest at the end of input, an overlong line dropped up to its line feed with the lines after it
// kept, and each line's bytes wiped once it has been taken.
#include "platform/shell/input_lines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace palisor::shell {
namespace {

// A pipe whose reading end feeds the buffer.
struct Pipe {
  Pipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void write_text(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_writer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

  // Takes every line until the end of input, reading as the shell does (only when none is whole);
  // a refused line is taken as "<overlong>", whether the read or the split refused it.
  std::vector<std::string> take_all(InputLines& lines) {
    std::vector<std::string> taken;
    bool ended = false;
    for (;;) {
      if (auto line = lines.next()) {
        taken.push_back(line->overlong ? "<overlong>" : std::string(line->text));
        lines.pop();
        continue;
      }
      if (ended) return taken;
      const InputLines::Read read = lines.read_from(fds_[0]);
      if (read == InputLines::Read::Overlong) taken.push_back("<overlong>");
      ended = read == InputLines::Read::End;
    }
  }

  int fds_[2] = {-1, -1};
};

class InputLinesTest : public ::testing::Test, protected Pipe {};

TEST_F(InputLinesTest, SplitsLinesAndGivesTheUnterminatedRestAtTheEnd) {
  InputLines lines(1024);
  write_text("one\ntw");
  EXPECT_FALSE(lines.next().has_value());  // nothing read yet
  ASSERT_EQ(lines.read_from(fds_[0]), InputLines::Read::Data);
  ASSERT_EQ(lines.next()->text, "one");
  lines.pop();
  EXPECT_FALSE(lines.next().has_value());  // "tw" is unfinished
  write_text("o\n\nthree");
  close_writer();
  EXPECT_EQ(take_all(lines), (std::vector<std::string>{"two", "", "three"}));
}

TEST_F(InputLinesTest, AnOverlongLineIsRefusedOnceInItsPlaceAndTheLinesAroundItAreKept) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // each written whole before the next
    std::vector<std::string> taken;
  };
  const std::string at_limit(100, 'a');
  const std::vector<Case> cases = {
      // Exactly at the limit is kept; one byte more is refused.
      {"whole lines", {at_limit + "\n" + std::string(101, 'b') + "\nnext\n" + std::string(150, 'c') + "\nlast"},
       {at_limit, "<overlong>", "next", "<overlong>", "last"}},
      {"an unterminated rest", {"first\n" + std::string(101, 'd')}, {"first", "<overlong>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe fresh;
    InputLines lines(100);
    for (const auto& text : c.writes) fresh.write_text(text);
    fresh.close_writer();
    EXPECT_EQ(fresh.take_all(lines), c.taken);
  }
}

TEST_F(InputLinesTest, ALongLineArrivingOverManyReadsIsRefusedOnceAndNotKept) {
  InputLines lines(200u << 10);
  std::thread writer([this] {
    write_text("before\n" + std::string(1u << 20, 'x') + "\nafter\n");
    close_writer();
  });
  EXPECT_EQ(take_all(lines), (std::vector<std::string>{"before", "<overlong>", "after"}));
  writer.join();
}

TEST_F(InputLinesTest, ALineIsWipedWhenItIsTaken) {
  InputLines lines(1024);
  write_text("passphrase-1\nnext");
  ASSERT_EQ(lines.read_from(fds_[0]), InputLines::Read::Data);
  ASSERT_EQ(lines.next()->text, "passphrase-1");
  const char* where = lines.line_data();
  lines.pop();
  // The buffer keeps its storage while "next" waits: the taken line's bytes there are zero now.
  EXPECT_EQ(std::string(where, 13), std::string(13, '\0'));
  EXPECT_FALSE(lines.next().has_value());
}

}  // namespace
}  // namespace palisor::shell
