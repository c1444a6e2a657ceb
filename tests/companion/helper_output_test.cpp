// The helper's output through the real stdout reader and stderr logger over pipes: a 20 MB line
// becomes one log record of about 4 KiB, quoted; a line of brackets or of millions of tiny values
// costs at most about twice its size (peak RSS of the process measured around the dispatch); and
// the end of the output tells the front end the phone is gone when a session was established,
// whether or not the link was up.
#include "capture_sink.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/helper_stderr.hpp"
#include "pairing_world.hpp"
#include "child_io/line_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor::companion {
namespace {

using testing::ScopedCapture;

constexpr std::size_t kTwentyMegabytes = 20u * 1024 * 1024;

// A pipe whose write end gets `bytes` from a thread of its own and is then closed; answers the
// read end.
class FedPipe {
 public:
  explicit FedPipe(std::string bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    read_end_ = ends[0];
    writer_ = std::thread([fd = ends[1], bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~FedPipe() { writer_.join(); }
  int read_end() const { return read_end_; }

 private:
  int read_end_ = -1;
  std::thread writer_;
};

// The messages of every record with this target, at any level.
std::vector<std::string> messages_of(const testing::CaptureSink& sink, std::string_view target) {
  std::vector<std::string> out;
  for (const logging::Record& record : sink.records()) {
    if (record.target == target) out.push_back(record.message);
  }
  return out;
}

TEST(HelperOutput, HelperTextIsQuotedWithEscapesAndCutBetweenWholeCharacters) {
  const std::string full(kLoggedTextBytes, 'a');
  const std::string almost(kLoggedTextBytes - 1, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c\n\r\t\b\f\x01\x1b[31m\x7f\xC3\xA9", R"("a\"b\\c\n\r\t\b\f\u0001\u001b[31m\u007f)" "\xC3\xA9\""},
      {"\xC3(\xFF", "\"\xEF\xBF\xBD(\xEF\xBF\xBD\""},
      {full, "\"" + full + "\""},
      {full + "a", "\"" + full + "\" (1 byte left out)"},
      {almost + "\xC3\xA9", "\"" + almost + "\" (2 bytes left out)"},
      {almost + "\n", "\"" + almost + "\" (1 byte left out)"},
      {almost + "\x01" + "abc", "\"" + almost + "\" (4 bytes left out)"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_for_log(text), quoted);
}

TEST(HelperOutput, ATwentyMegabyteLineOnEitherStreamGivesOneQuotedRecordOfAboutFourKilobytes) {
  const std::string huge(kTwentyMegabytes, 'a');
  const std::string quoted_head = "\"" + std::string(kLoggedTextBytes, 'a') + "\"";
  // Each `a"` takes three bytes quoted: 1365 of them and one more "a" fill the 4096 bytes.
  std::string pairs;
  for (std::size_t i = 0; i < kTwentyMegabytes / 2; ++i) pairs += "a\"";
  std::string quoted_pairs = "\"";
  for (int i = 0; i < 1365; ++i) quoted_pairs += "a\\\"";
  quoted_pairs += "a\"";

  struct Case {
    const char* name;
    bool stderr_stream;
    std::string line;
    std::string target;
    std::string record;
  };
  const std::string unterminated = R"({"type":"log","msg":")" + huge;
  const std::vector<Case> cases = {
      {"unterminated stdout line", false, unterminated + "\n", std::string(kBridgeTarget),
       "stdout parse error: unterminated string at line 1, column 21 (" + std::to_string(unterminated.size()) +
           " bytes)"},
      {"stdout log line", false, R"({"type":"log","level":"warn","msg":")" + huge + "\"}\n",
       std::string(kHelperLogTarget),
       "[palisor-ble-helper] " + quoted_head + " (" + std::to_string(kTwentyMegabytes - kLoggedTextBytes) +
           " bytes left out)"},
      {"stdout error line", false, R"({"type":"error","message":")" + std::string(kTwentyMegabytes, 'a') + "\"}",
       std::string(kHelperLogTarget),
       "[palisor-ble-helper] " + quoted_head + " (" + std::to_string(kTwentyMegabytes - kLoggedTextBytes) +
           " bytes left out)"},
      {"stderr line", true, pairs + "\n", std::string(kHelperLogTarget),
       "[palisor-ble-helper] " + quoted_pairs + " (" + std::to_string(kTwentyMegabytes - 2731) + " bytes left out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture;
    PairingWorld world;
    {
      FedPipe pipe(c.line);
      if (c.stderr_stream) {
        child_io::run_stderr_reader(pipe.read_end(), helper_stderr_sink(world.clock, world.bridge->helper_log_rate));
      } else {
        run_helper_stdout_reader(*world.app, pipe.read_end(), 0, *world.inbox_sender);
      }
    }
    std::vector<std::string> records = messages_of(capture.sink(), c.target);
    if (!c.stderr_stream && c.target == kBridgeTarget) {
      std::erase(records, "helper stdout closed");
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LE(records[0].size(), kLoggedTextBytes + 64);
    EXPECT_EQ(records[0], c.record);
  }
}

// Peak resident memory of this process since the last reset, and the reset.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Freed memory is handed back first, so what the dispatch takes shows as new resident pages.
bool reset_peak_resident() {
  ::malloc_trim(0);
  return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

TEST(HelperOutput, AFourMegabyteLineCostsAtMostAboutTwiceItsSizeToRead) {
  constexpr std::size_t kLine = 4u * 1024 * 1024;
  std::string tiny_values = "[";
  while (tiny_values.size() < kLine) tiny_values += "0,";
  tiny_values += "0]";
  std::string tiny_members = "{";
  for (std::size_t i = 0; tiny_members.size() < kLine; ++i) tiny_members += "\"" + std::to_string(i) + "\":0,";
  tiny_members += "\"end\":0}";
  struct Case {
    const char* name;
    const char* key;  // of the recorded figure
    std::string line;
    std::string warning;  // the prefix of the one warning, or empty when the line is taken
  };
  const std::string over_budget = "stdout parse error: the line's values need more memory than the line itself at ";
  const std::vector<Case> cases = {
      {"a line of brackets", "brackets", std::string(kLine, '['),
       "stdout parse error: nesting deeper than 127 levels at line 1, column 128 ("},
      {"millions of tiny values", "tiny_values", tiny_values, over_budget},
      {"millions of tiny members", "tiny_members", tiny_members, over_budget},
      {"one long text", "long_text", R"({"type":"log","level":"debug","msg":")" + std::string(kLine, 'x') + "\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture;
    PairingWorld world;
    if (!reset_peak_resident()) GTEST_SKIP() << "no resettable peak resident size here";
    const std::size_t before = peak_resident_bytes();
    dispatch_helper_line(*world.app, c.line, 0, *world.inbox_sender);
    const std::size_t grown = peak_resident_bytes() - before;
    ::testing::Test::RecordProperty(std::string("peak_growth_of_") + c.key, std::to_string(grown));
    // The line is there already: reading it may take about its size again (the old reader took
    // about 37 times the size of the bracket line).
    EXPECT_LT(grown, 2 * c.line.size()) << grown << " bytes";
    const auto warnings = capture.sink().messages(logging::Level::Warn, kBridgeTarget);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(capture.sink().messages(logging::Level::Debug, kHelperLogTarget).size(), 1u);
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
  }
}

TEST(HelperOutput, TheEndOfOutputSaysThePhoneIsGoneAfterALinkOrAnEstablishedSession) {
  struct Case {
    const char* name;
    bool connected;
    bool session;
    bool told;
  };
  const Case cases[] = {
      {"neither", false, false, false},
      {"a connected phone", true, false, true},
      {"an established session alone", false, true, true},
      {"both", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingWorld world;
    {
      std::lock_guard lock(world.bridge->link_mutex);
      world.bridge->link.connected = c.connected;
    }
    if (c.session) {
      std::lock_guard lock(world.bridge->handshake_mutex);
      world.bridge->handshake.establish(SessionKeys{});
    }
    {
      FedPipe pipe("");
      run_helper_stdout_reader(*world.app, pipe.read_end(), 0, *world.inbox_sender);
    }
    EXPECT_EQ(world.events("companion:voice_transport").size(), 1u);
    EXPECT_EQ(world.events("companion:connected"),
              c.told ? std::vector<std::string>{R"({"connected":false})"} : std::vector<std::string>{});
    EXPECT_EQ(world.events("companion:capabilities"),
              c.told ? std::vector<std::string>{R"({"capabilities":[]})"} : std::vector<std::string>{});
    std::lock_guard lock(world.bridge->handshake_mutex);
    EXPECT_FALSE(world.bridge->handshake.session_established());
  }
}

// The standard-error logger holds a few KiB of a line, whatever its length: a line of 20 MB and
// one past the 64 MiB stdout bound give the record of a whole line cut to 4 KiB, and the lines
// after them are logged as before.
TEST(HelperOutput, LongStandardErrorLinesAreCutAsTheyStreamAndTheNextLinesFollow) {
  constexpr std::size_t kSeventyMebibytes = 70u * 1024 * 1024;
  const std::string head = "[palisor-ble-helper] \"" + std::string(kLoggedTextBytes, 'a') + "\"";
  for (const std::size_t length : {kTwentyMegabytes, kSeventyMebibytes}) {
    SCOPED_TRACE(length);
    ScopedCapture capture;
    PairingWorld world;
    // Blanks around the line are left out of the record and of the count, as trim leaves them.
    const std::string bytes = " \t" + std::string(length, 'a') + " \xE3\x80\x80\r\n  after  \n\xC3\xA9\n";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    if (!reset_peak_resident()) GTEST_SKIP() << "no resettable peak resident size here";
    const std::size_t before = peak_resident_bytes();
    // The line stays where it is (freeing it would hide what the logger takes).
    std::thread writer([&bytes, fd = ends[1]] {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    child_io::run_stderr_reader(ends[0], helper_stderr_sink(world.clock, world.bridge->helper_log_rate));
    const std::size_t grown = peak_resident_bytes() - before;
    writer.join();
    ::testing::Test::RecordProperty("stderr_peak_growth_" + std::to_string(length), std::to_string(grown));
    EXPECT_LT(grown, 1024u * 1024) << grown << " bytes";
    EXPECT_EQ(messages_of(capture.sink(), kHelperLogTarget),
              (std::vector<std::string>{head + " (" + std::to_string(length - kLoggedTextBytes) + " bytes left out)",
                                        "[palisor-ble-helper] \"after\"", "[palisor-ble-helper] \"\xC3\xA9\""}));
  }
}

TEST(HelperOutput, StreamedLinesTrimAndCountAsTheWholeLineWould) {
  // Each line is fed in pieces of every size from 1 byte: the record is the one of the whole line.
  const std::vector<std::string> lines = {
      "", "   ", "plain", "  a  b  ", "\xE2\x80\x83" "x\xC2\xA0", std::string(5000, 'b') + "   ",
      std::string(4095, 'c') + "\xC3\xA9" + "d", "\t" + std::string(4096, ' ') + "e",
      std::string(4000, 'f') + std::string(200, ' ') + "g" + std::string(300, ' ')};
  for (const std::string& line : lines) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{8192}}) {
      SCOPED_TRACE(std::to_string(line.size()) + " bytes in pieces of " + std::to_string(piece));
      child_io::StreamedLine streamed(kLoggedTextBytes, child_io::StderrForm::Trimmed);
      for (std::size_t at = 0; at < line.size(); at += piece) streamed.take(std::string_view(line).substr(at, piece));
      const child_io::StderrLine finished = streamed.finish();
      EXPECT_EQ(quoted_for_log(finished.text, finished.left_out), quoted_for_log(child_io::trim_white_space(line)));
    }
  }
  // Bytes that are no UTF-8 stay in the line, each maximal subpart one U+FFFD when quoted, also
  // when a read splits them or the line ends inside a character.
  const std::pair<std::string, std::string> bad_lines[] = {
      {"a\xFF", "\"a\xEF\xBF\xBD\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {" \xE2\x80( ", "\"\xEF\xBF\xBD(\""},
      {"\xF0\x9F\x98\xC3\xA9\xED\xA0\x80", "\"\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [bad, quoted] : bad_lines) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{8192}}) {
      SCOPED_TRACE(quoted + " in pieces of " + std::to_string(piece));
      child_io::StreamedLine streamed(kLoggedTextBytes, child_io::StderrForm::Trimmed);
      for (std::size_t at = 0; at < bad.size(); at += piece) streamed.take(std::string_view(bad).substr(at, piece));
      const child_io::StderrLine finished = streamed.finish();
      EXPECT_EQ(quoted_for_log(finished.text, finished.left_out), quoted);
    }
  }
}

// Every record of the helper passes one rate: 100 lines or 64 KiB in 10 s. The lines past it are
// counted and reported once, with the next window's first record or at the end of a stream.
TEST(HelperOutput, TheHelpersRecordsPassARateAndTheRestAreCounted) {
  ScopedCapture capture;
  PairingWorld world;
  for (int i = 0; i < 130; ++i) {
    dispatch_helper_line(*world.app, R"({"type":"log","msg":"event )" + std::to_string(i) + "\"}", 0,
                         *world.inbox_sender);
  }
  std::string stderr_lines;
  for (int i = 0; i < 20; ++i) stderr_lines += "stderr " + std::to_string(i) + "\n";
  {
    FedPipe pipe(stderr_lines);
    child_io::run_stderr_reader(pipe.read_end(), helper_stderr_sink(world.clock, world.bridge->helper_log_rate));
  }
  std::vector<std::string> records = messages_of(capture.sink(), kHelperLogTarget);
  ASSERT_EQ(records.size(), 101u);
  EXPECT_EQ(records[99], "[palisor-ble-helper] \"event 99\"");
  EXPECT_EQ(records[100], "[palisor-ble-helper] 50 lines left out (more than 100 lines or 64 KiB in 10 s)")
      << "30 events and 20 stderr lines, reported as the stream ended";
  world.clock.advance(kChildLogWindow);
  dispatch_helper_line(*world.app, R"({"type":"error","message":"later"})", 0, *world.inbox_sender);
  records = messages_of(capture.sink(), kHelperLogTarget);
  ASSERT_EQ(records.size(), 102u);
  EXPECT_EQ(records.back(), "[palisor-ble-helper] \"later\"");

  // Bytes count too: long records fill the window's 64 KiB first.
  world.clock.advance(kChildLogWindow);
  const std::string long_message(4000, 'x');
  for (int i = 0; i < 20; ++i) {
    dispatch_helper_line(*world.app, R"({"type":"log","msg":")" + long_message + "\"}", 0, *world.inbox_sender);
  }
  world.clock.advance(kChildLogWindow);
  dispatch_helper_line(*world.app, R"({"type":"log","msg":"next"})", 0, *world.inbox_sender);
  records = messages_of(capture.sink(), kHelperLogTarget);
  ASSERT_EQ(records.size(), 102u + 16u + 2u);
  EXPECT_EQ(records[118], "[palisor-ble-helper] 4 lines left out (more than 100 lines or 64 KiB in 10 s)");
  EXPECT_EQ(records[119], "[palisor-ble-helper] \"next\"");
}

// A start's first "helper ready" is on record though the helper's chatter has spent the window's
// budget; a ready that the same start says again is chatter like the rest. Every end of a helper
// is on record too: the first of a window in full, the later ones by how they ended and their count.
TEST(HelperOutput, EachStartsReadyAndEndAreOnRecordPastASpentBudget) {
  ScopedCapture capture;
  PairingWorld world;
  for (int i = 0; i < 150; ++i) {
    dispatch_helper_line(*world.app, R"({"type":"log","msg":"event )" + std::to_string(i) + "\"}", 0, *world.inbox_sender);
  }
  dispatch_helper_line(*world.app, R"({"type":"ready"})", 0, *world.inbox_sender);
  dispatch_helper_line(*world.app, R"({"type":"ready"})", 0, *world.inbox_sender);
  {
    std::lock_guard lock(world.bridge->link_mutex);
    world.bridge->link.helper_generation = 1;
  }
  dispatch_helper_line(*world.app, R"({"type":"ready"})", 1, *world.inbox_sender);
  const std::vector<child_io::StderrLine> lines = {{"fatal", 0}};
  for (int i = 0; i < 3; ++i) write_helper_end_record(*world.app, 1, lines);
  world.clock.advance(kChildLogWindow);
  write_helper_end_record(*world.app, 1, lines);
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, kBridgeTarget),
            (std::vector<std::string>{"helper ready", "helper ready"}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kBridgeTarget),
            (std::vector<std::string>{
                R"(helper ended: exit status 1; its last 1 line of standard error: "fatal")",
                "helper ended: exit status 1; end 2 within 10 s, its standard error left out",
                "helper ended: exit status 1; end 3 within 10 s, its standard error left out",
                R"(helper ended: exit status 1; its last 1 line of standard error: "fatal")"}));
}

// The record of a helper's end: how it ended, and after any end but a clean exit the last five
// lines of its standard error that are not empty, each cut to its first 256 bytes (whole
// characters), whatever the rate let through before them; a later end of the same window names
// only how it ended and its count.
TEST(HelperOutput, TheEndRecordNamesHowTheHelperEndedAndItsLastStandardErrorLines) {
  ScopedCapture capture;
  PairingWorld world;
  auto tail = std::make_shared<HelperStderrTail>();
  std::string chatter;
  for (int i = 0; i < 300; ++i) chatter += "chatter " + std::to_string(i) + "\n";
  {
    FedPipe pipe(chatter + "  \n" + std::string(5000, 'y') + "\nlast words\n\n" + std::string(255, 'z') +
                 "\xC3\xA9 internal fault: lost\n");
    child_io::run_stderr_reader(pipe.read_end(), helper_stderr_sink(world.clock, world.bridge->helper_log_rate, tail));
  }
  // Ended: no wait.
  const std::vector<child_io::StderrLine> lines = tail->lines_once_ended(world.clock, std::chrono::hours(1));
  ASSERT_EQ(lines.size(), kHelperEndLines);
  EXPECT_EQ(lines[0].text, "chatter 298");
  EXPECT_EQ(lines[2].text.size() + lines[2].left_out, 5000u);
  // The last line's 256th byte is inside its "é": the cut is before the character.
  const std::string fatal = "\"" + std::string(255, 'z') + "\" (23 bytes left out)";
  EXPECT_EQ(helper_end_record(101, lines),
            "helper ended: exit status 101; its last 5 lines of standard error: \"chatter 298\", \"chatter 299\", \"" +
                std::string(kHelperEndLineBytes, 'y') + "\" (4744 bytes left out), \"last words\", " + fatal);
  EXPECT_EQ(helper_end_record(0, lines), "helper ended: exit status 0");
  EXPECT_EQ(helper_end_record(3, {}), "helper ended: exit status 3");
  EXPECT_EQ(helper_end_record(std::nullopt, {lines[4]}),
            "helper ended: exit status unknown (its process still ran 40 s after its output ended); its last 1 line "
            "of standard error: " + fatal);
  EXPECT_EQ(helper_end_record(101, lines, 3), "helper ended: exit status 101; end 3 within 10 s, its standard error left out");
  EXPECT_EQ(helper_end_record(0, lines, 2), "helper ended: exit status 0; end 2 within 10 s");
  EXPECT_EQ(helper_end_record(3, {}, 2), "helper ended: exit status 3; end 2 within 10 s");

  struct Case {
    std::int32_t code;
    const char* text;
  };
  for (const Case& c : {Case{0, "exit status 0"}, Case{101, "exit status 101"},
                        Case{static_cast<std::int32_t>(0xC0000135u),
                             "exit status 127 (the program or a library it needs could not be loaded)"},
                        Case{static_cast<std::int32_t>(0xC0000005u), "signal SIGSEGV or SIGBUS"},
                        Case{static_cast<std::int32_t>(0xC0000409u), "signal SIGABRT"},
                        Case{128 + 9, "signal 9 (SIGKILL)"}, Case{128 + 15, "signal 15 (SIGTERM)"},
                        Case{128, "exit status 128"}, Case{-1, "an end the system did not report"}}) {
    EXPECT_EQ(helper_exit_text(c.code), c.text) << c.code;
  }
  // A stream that has not ended is waited for up to the limit, then answered as it is.
  HelperStderrTail open;
  open.add(child_io::StderrLine{"still writing", 0});
  EXPECT_EQ(open.lines_once_ended(clock::system_clock(), clock::Duration::zero()).size(), 1u);
}

}  // namespace
}  // namespace palisor::companion
