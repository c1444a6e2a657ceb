// The standard-error reader of the three children: a line cut as it streams, in the form its
// child's sink asks for, the same whatever pieces the pipe gives it in, and the reader that
// hands each line and then the end to the sink.
#include "child_io/stderr_reader.hpp"

#include "child_io/diagnostic_sink.hpp"

#include <gtest/gtest.h>

#include "test_pipe.hpp"

#include <string>
#include <thread>
#include <vector>

namespace palisor::child_io {
namespace {

using Pipe = testing::TestPipe;

// The line fed in pieces of `piece` bytes, as "text|left_out".
std::string streamed(std::string_view line, StderrForm form, std::size_t piece) {
  StreamedLine streamed_line(kStderrLineBound, form);
  for (std::size_t at = 0; at < line.size(); at += piece) streamed_line.take(line.substr(at, piece));
  const StderrLine finished = streamed_line.finish();
  return finished.text + "|" + std::to_string(finished.left_out);
}

TEST(StderrReaderTest, ALineIsCutInItsFormWhateverPiecesItComesIn) {
  const std::string b(kStderrLineBound, 'b');
  struct Case {
    std::string line;
    std::string trimmed;     // "text|left_out" of the trimmed form
    std::string as_written;  // the same as written
  };
  const Case cases[] = {
      {"", "|0", "|0"},
      {"   ", "|0", "   |0"},
      {"  a  b  ", "a  b|0", "  a  b  |0"},
      {"x\r", "x|0", "x|0"},
      {"x\r\r", "x|0", "x\r|0"},
      {"\rx", "x|0", "\rx|0"},
      {"\xE2\x80\x83x\xC2\xA0", "x|0", "\xE2\x80\x83x\xC2\xA0|0"},
      // Cut at the bound; white space that ends the line leaves the count too.
      {std::string(5000, 'b') + "   ", b + "|904", b + "|907"},
      {b + "\r", b + "|0", b + "|0"},
      {std::string(4000, 'f') + std::string(200, ' ') + "g" + std::string(300, ' '),
       std::string(4000, 'f') + std::string(96, ' ') + "|105", std::string(4000, 'f') + std::string(96, ' ') + "|405"},
      // Only whole characters are held: "é" does not fit in the last byte.
      {std::string(4095, 'c') + "\xC3\xA9" + "d", std::string(4095, 'c') + "|3", std::string(4095, 'c') + "|3"},
      {"\t" + std::string(4096, ' ') + "e", "e|0", "\t" + std::string(4095, ' ') + "|2"},
      // Bytes that are no UTF-8 are held as they came, each maximal subpart one character that is
      // not white space, also where the line ends inside a character.
      {" a\xFF ", "a\xFF|0", " a\xFF |0"},
      {" \xE2\x80( ", "\xE2\x80(|0", " \xE2\x80( |0"},
      {"\xC3", "\xC3|0", "\xC3|0"},
      {"\xF0\x9F\x98\xC3\xA9\xED\xA0\x80", "\xF0\x9F\x98\xC3\xA9\xED\xA0\x80|0", "\xF0\x9F\x98\xC3\xA9\xED\xA0\x80|0"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{8192}}) {
      SCOPED_TRACE(std::to_string(c.line.size()) + " bytes in pieces of " + std::to_string(piece));
      EXPECT_EQ(streamed(c.line, StderrForm::Trimmed, piece), c.trimmed);
      EXPECT_EQ(streamed(c.line, StderrForm::AsWritten, piece), c.as_written);
    }
  }
}

// Every line reaches the sink in order, an empty one, one of 20 MB and a last one without its
// line feed among them, and then the end, once; a line that is not UTF-8 ends nothing.
TEST(StderrReaderTest, EachLineThenTheEndReachTheSink) {
  constexpr std::size_t kLong = 20u * 1000 * 1000;
  Pipe pipe;
  std::vector<std::string> seen;
  int ended = 0;
  std::thread writer([&] {
    pipe.put("first\n\n\xFF\xFE\n");
    pipe.put(std::string(kLong, 'z') + "\n");
    pipe.put("last");
    pipe.close_write();
  });
  run_stderr_reader(pipe.read, StderrSink{.form = StderrForm::Trimmed,
                                          .line =
                                              [&](const StderrLine& line) {
                                                EXPECT_EQ(ended, 0);
                                                seen.push_back(line.text + "|" + std::to_string(line.left_out));
                                              },
                                          .ended = [&] { ++ended; }});
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"first|0", "|0", "\xFF\xFE|0",
                                            std::string(kStderrLineBound, 'z') + "|" +
                                                std::to_string(kLong - kStderrLineBound),
                                            "last|0"}));
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace palisor::child_io
