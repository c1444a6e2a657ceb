// The log file commands through the dispatcher: the file the program's log sink writes, its
// metadata, the record headers of its last 64 KiB, and the failures of each step.
#include "app/log_commands.hpp"

#include "core/log_file.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "program_harness.hpp"
#include "temp_dir.hpp"

namespace palisor {
namespace {

using testing::fixed_environment;
using testing::ProgramHarness;
using testing::TempDir;

// Checks the two header functions on plain strings first and then the three log commands against a
// real file in a temporary directory. The fixture points XDG_STATE_HOME at that directory and
// gives the commands a FaultyFs, so a test writes the log, calls a command by name and can make a
// single file operation fail. Messages may hold private text, and the expected answers contain
// only the four bracketed groups in front of them.
TEST(LogHeaderPrefix, KeepsExactlyFourAdjacentGroups) {
  struct Case {
    std::string line;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases = {
      {"[2025-01-31][13:05:09][palisor_lib::startup][WARN] a message [with][brackets]",
       "[2025-01-31][13:05:09][palisor_lib::startup][WARN]"},
      {"[a][b][c][d]", "[a][b][c][d]"},
      {"[][][][]", "[][][][]"},
      {"[a][b][c][d][e] five groups", "[a][b][c][d]"},
      {"[a[x][b][c][d] rest", "[a[x][b][c][d]"},  // "[" inside a group is text
      {"[a][b] [c][d] spaced", std::nullopt},
      {"[a][b][c] three groups", std::nullopt},
      {" [a][b][c][d] leading space", std::nullopt},
      {"[a][b][c][d", std::nullopt},
      {"[a][b][c]", std::nullopt},
      {"", std::nullopt},
      {"no header", std::nullopt},
  };
  for (const Case& c : cases) {
    // Copied into a std::string so that both sides of the comparison have the same type.
    const auto header = log_header_prefix(c.line);
    EXPECT_EQ(header ? std::optional<std::string>(*header) : std::nullopt, c.header) << c.line;
  }
  // Lines without a header leave no gap, and the last header has no newline after it.
  EXPECT_EQ(log_record_headers("[a][b][c][d] one\nnoise\n[e][f][g][h] two\n"), "[a][b][c][d]\n[e][f][g][h]");
  EXPECT_EQ(log_record_headers("nothing\nhere\n"), "");
}

class LogCommandsTest : public ::testing::Test {
 protected:
  std::filesystem::path log_dir() const { return state_home_.path() / "com.palisor.app"; }
  std::filesystem::path log_path() const { return log_dir() / "Palisor.log"; }

  void write_log(const std::string& content) {
    std::filesystem::create_directories(log_dir());
    // The temporary stream is closed at the end of this statement, so the whole content is on disk
    // before a command reads it. Earlier content is replaced.
    std::ofstream(log_path(), std::ios::binary) << content;
  }
  // Sets the file's modification time to `seconds` (and 0.9 s) after 1970.
  void set_mtime(std::int64_t seconds) {
    // The first entry is the access time, the second the modification time. The fraction of 0.9
    // would show up as one second too many if the command rounded.
    const timespec times[2] = {{seconds, 900'000'000}, {seconds, 900'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, log_path().c_str(), times, 0), 0);
  }

  // The directory and the faulty file system come before the harness because its initializer uses
  // both, and they are destroyed after it.
  TempDir state_home_;
  fs::FaultyFs faults_;
  ProgramHarness harness_{log_commands({faults_, fixed_environment({{"XDG_STATE_HOME", state_home_.path()}})})};
};

TEST_F(LogCommandsTest, ThePathIsTheFileTheLogSinkWrites) {
  // Asked before any file exists: the path is worked out from the environment alone.
  const std::string before = harness_.answer("log_file_path");
  EXPECT_EQ(before, "ok " + shell::Json(log_path().string()).dump());

  clock::ManualClock clock;
  auto sink = logging::LogFile::open(fs::real_fs(), clock, {log_dir(), "Palisor"});
  ASSERT_TRUE(sink.has_value());
  (*sink)->write({clock.now_utc(), logging::Level::Warn, "palisor_lib::startup", "the message stays out"});
  EXPECT_EQ((*sink)->path(), log_path());
  EXPECT_EQ(harness_.answer("log_file_path"), before);
  EXPECT_EQ(harness_.answer("read_recent_logs"), R"(ok "[2025-01-31][13:05:09][palisor_lib::startup][WARN]")");
}

TEST_F(LogCommandsTest, AMissingFileIsNoFailure) {
  EXPECT_EQ(harness_.answer("log_file_meta"), R"(ok {"size_bytes":null,"mtime_secs":null})");
  EXPECT_EQ(harness_.answer("read_recent_logs"), R"(ok "")");
}

TEST_F(LogCommandsTest, MetadataGivesSizeAndWholeSecondsSince1970) {
  write_log("[a][b][c][d] twenty-two\n");
  set_mtime(1'700'000'000);
  EXPECT_EQ(harness_.answer("log_file_meta"), R"(ok {"size_bytes":24,"mtime_secs":1700000000})");
  // With the fraction this is 4.1 seconds before 1970. Such a time is answered as null, while the
  // size is still given.
  set_mtime(-5);
  EXPECT_EQ(harness_.answer("log_file_meta"), R"(ok {"size_bytes":24,"mtime_secs":null})");
}

TEST_F(LogCommandsTest, OnlyTheLast64KiBAreRead) {
  // A first line, then filler lines, padded so the file holds exactly 65536 bytes.
  std::string content = "[1][2][3][4] first\n";
  const std::string filler = "[x][y][z][w] filler line\n";
  while (content.size() + filler.size() < kRecentLogBytes - 40) content += filler;
  std::string last = "[5][6][7][8] last";
  // The first line has 19 bytes and each filler 25, so the loop stops at 19 + 2619 × 25 = 65494.
  // The 17 bytes of this line, 24 dots and the newline fill the remaining 42. The margin of 40 in
  // the loop keeps this unsigned subtraction from going below zero.
  last.append(kRecentLogBytes - content.size() - last.size() - 1, '.');
  content += last + "\n";
  ASSERT_EQ(content.size(), kRecentLogBytes);

  write_log(content);
  shell::CallAnswer whole = harness_.call("read_recent_logs");
  ASSERT_TRUE(whole.ok);
  const std::string text = whole.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("[1][2][3][4]\n[x][y][z][w]\n")) << text.substr(0, 60);
  EXPECT_TRUE(text.ends_with("[x][y][z][w]\n[5][6][7][8]"));

  // One byte more: the read starts at the second byte, so the cut first line has no header.
  write_log(content + "\n");
  shell::CallAnswer tail = harness_.call("read_recent_logs");
  ASSERT_TRUE(tail.ok);
  // Only the first header and its newline, 13 characters, are gone; the empty line added at the
  // end yields nothing.
  EXPECT_EQ(tail.value.get<std::string>(), text.substr(std::string("[1][2][3][4]\n").size()));
}

TEST_F(LogCommandsTest, InvalidUtf8BecomesReplacementCharacters) {
  // One bad byte lies inside a header and must be replaced, the other in a message that is dropped
  // anyway. The last record has no newline and still counts.
  write_log("[2025-01-31][13:05:09][bad\xff target][INFO] message \xfe\n[a][b][c][d]");
  EXPECT_EQ(harness_.call("read_recent_logs").value, "[2025-01-31][13:05:09][bad\xEF\xBF\xBD target][INFO]\n[a][b][c][d]");
}

TEST_F(LogCommandsTest, FailuresAnswerTheirTexts) {
  write_log("[a][b][c][d] x\n");
  faults_.inject({.op = fs::FsOp::Open, .path_pattern = "*Palisor.log", .error_number = EACCES});
  EXPECT_EQ(harness_.answer("read_recent_logs"), R"(err "could not open log file: Permission denied")");
  // Without this the open fault would stay in place for the calls that follow.
  faults_.clear();

  // The first metadata read finds the file, the second one fails.
  faults_.inject({.op = fs::FsOp::Metadata, .path_pattern = "*Palisor.log", .error_number = EIO, .skip = 1, .times = 1});
  EXPECT_EQ(harness_.answer("log_file_meta"), R"(err "could not stat log file: Input/output error")");

  // With an empty environment no directory can be found, so all three commands fail with the same
  // text before they reach a file.
  ProgramHarness unresolved(log_commands({faults_, fixed_environment({})}));
  for (const char* name : {"log_file_path", "log_file_meta", "read_recent_logs"}) {
    EXPECT_EQ(unresolved.answer(name), R"(err "could not resolve log dir: Could not resolve system log directory")")
        << name;
  }
}

}  // namespace
}  // namespace palisor
