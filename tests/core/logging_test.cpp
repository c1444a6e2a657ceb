// The logger: record lines, the filter, the process-wide sink, and the log file with its rotation.
#include "core/log_file.hpp"
#include "core/logging.hpp"
#include "capture_sink.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace palisor::logging {
namespace {

using namespace std::chrono;
using palisor::clock::ManualClock;

// Checks the logger from the text of one record up to the rotated files on disk. A record passes
// the filter, then goes to the one sink installed for the process; tests that install a sink take
// it out again, so that later tests do not write into it. The log file tests bypass that shared
// logger and write to a LogFile directly, with a hand-driven clock and a file system that fails on
// request. Rotation can thus be checked by exact byte counts and file names, without waiting or
// filling a disk.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(FormatRecord, HeaderThenMessage) {
  struct Case {
    system_clock::time_point time;
    Level level;
    const char* target;
    const char* message;
    const char* line;
  };
  // The cases pin the edges: 999 ms are cut off, not rounded up to second 10; brackets in a
  // message are not escaped; a time before 1970 still gives the right date; and an empty message
  // leaves the space after the level.
  for (const Case& c : {
           Case{at(2025, 1, 31, 13, 5, 9), Level::Warn, "palisor_lib::startup", "lock busy [retry]",
                "[2025-01-31][13:05:09][palisor_lib::startup][WARN] lock busy [retry]"},
           Case{at(2025, 1, 31, 13, 5, 9) + milliseconds{999}, Level::Error, "palisor_lib", "x",
                "[2025-01-31][13:05:09][palisor_lib][ERROR] x"},
           Case{at(1969, 12, 31, 23, 59, 59), Level::Trace, "t", "", "[1969-12-31][23:59:59][t][TRACE] "},
           Case{at(2024, 2, 29, 0, 0, 0), Level::Info, "t", "m", "[2024-02-29][00:00:00][t][INFO] m"},
           Case{at(2024, 2, 29, 0, 0, 0), Level::Debug, "t", "m", "[2024-02-29][00:00:00][t][DEBUG] m"},
       }) {
    EXPECT_EQ(format_record(Record{c.time, c.level, c.target, c.message}), c.line);
  }
}

TEST(Filter, ProgramFilterCapsLibrariesAndKeepsBleBridgeAtInfo) {
  const Filter filter = program_filter();
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  // Our own targets pass from Info up, the libraries from Warn up. A target covers itself and what
  // follows it after "::", so "openssl::handshake" is capped. A record whose own level is Off
  // never counts as enabled.
  for (const Case& c : {
           Case{Level::Info, "palisor_lib::startup", true},
           Case{Level::Debug, "palisor_lib::startup", false},
           Case{Level::Info, "palisor_lib::ble_bridge", true},
           Case{Level::Debug, "palisor_lib::ble_bridge::scan", false},
           Case{Level::Warn, "curl", true},
           Case{Level::Info, "curl", false},
           Case{Level::Info, "openssl::handshake", false},
           Case{Level::Info, "curly", true},  // not below "curl"
           Case{Level::Info, "httplib", false},
           Case{Level::Info, "asio", false},
           Case{Level::Info, "websocket", false},
           Case{Level::Error, "websocket", true},
           Case{Level::Off, "palisor_lib", false},
       }) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.target << " " << level_name(c.level);
  }
}

TEST(Filter, MostSpecificTargetWins) {
  // "a::b::c" lies below both entries and the longer one decides, so Warn is refused although "a"
  // admits Trace. The longer entry is listed first, so a rule of "last match wins" would fail
  // here. "b" matches neither and falls back to Warn.
  const Filter filter{Level::Warn, {{"a::b", Level::Error}, {"a", Level::Trace}}};
  EXPECT_TRUE(filter.enabled(Level::Trace, "a::c"));
  EXPECT_FALSE(filter.enabled(Level::Warn, "a::b::c"));
  EXPECT_TRUE(filter.enabled(Level::Error, "a::b"));
  EXPECT_FALSE(filter.enabled(Level::Info, "b"));
}

TEST(Logger, NothingPassesWithoutASink) {
  install(nullptr, program_filter());
  EXPECT_EQ(max_level(), Level::Off);
  EXPECT_FALSE(enabled(Level::Error, "palisor_lib"));
  write(Level::Error, "palisor_lib", "dropped");  // must not crash
}

TEST(Logger, RecordsReachTheSinkThroughTheFilter) {
  testing::ScopedCapture capture(program_filter());
  // The level is that of the most verbose targets, although the libraries are capped at Warn; it
  // cannot replace the check per target.
  EXPECT_EQ(max_level(), Level::Info);
  info("palisor_lib::startup", "opened {} in {} ms", "db", 12);
  debug("palisor_lib::startup", "hidden");
  info("curl", "hidden too");
  warn("curl", "shown");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "opened db in 12 ms");
  EXPECT_EQ(records[0].target, "palisor_lib::startup");
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[1].target, "curl");
}

TEST(Logger, RecordsTakeTheirTimeFromTheInstalledClock) {
  const ManualClock clock(at(2031, 7, 4, 9, 30, 0));
  // The test keeps its own share of the sink, so the records can still be read after the logger
  // has let go of it.
  auto sink = std::make_shared<testing::CaptureSink>();
  install(sink, program_filter(), &clock);
  info("palisor_lib", "stamped");
  // The logger was given the address of a local clock, so the sink is taken out before that clock
  // is destroyed.
  install(nullptr, {});
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time, at(2031, 7, 4, 9, 30, 0));
}

TEST(Logger, AFailingSinkDoesNotReachTheCaller) {
  struct Throwing : Sink {
    void write(const Record&) override { throw std::runtime_error("disk gone"); }
  };
  install(std::make_shared<Throwing>(), Filter{});
  EXPECT_NO_THROW(error("palisor_lib", "x"));
  install(nullptr, {});
}

// ---- the log file ----

std::string slurp(const std::filesystem::path& path) {
  // Binary mode keeps the byte counts equal to the size on disk. A file that cannot be opened
  // reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so names are sorted before they are compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a new folder, clock and file system. The clock starts at 2025-01-31 13:05:09 and
// moves only when a test advances it, which is why the rotated names below are known in advance.
// Sinks are locals of the test bodies, so they are gone before the clock and file system they were
// opened with.
class LogFileTest : public ::testing::Test {
 protected:
  // A record whose line (with its line feed) is exactly `bytes` long.
  Record record_of(std::size_t bytes, char fill = 'x') {
    Record r{clock.now_utc(), Level::Info, "t", ""};
    // The line is formatted once with an empty message to measure what surrounds it. Here that is
    // 32 characters plus the line feed, 33 in all, so a record of 100 bytes gets 67 fill
    // characters. Asking for fewer than 33 would wrap the unsigned subtraction below.
    const std::size_t header = format_record(r).size() + 1;
    r.message.assign(bytes - header, fill);
    return r;
  }
  std::shared_ptr<LogFile> open_sink(std::uint64_t max_bytes) {
    auto sink = LogFile::open(fs, clock, LogFileOptions{dir / "logs", "Palisor", max_bytes, 4});
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded here
    // and the caller receives a null pointer.
    EXPECT_TRUE(sink.has_value());
    return sink.value_or(nullptr);
  }
  testing::TempDir dir;
  ManualClock clock;
  fs::FaultyFs fs;
};

TEST_F(LogFileTest, CreatesTheFolderAndAppendsLines) {
  {
    // The inner scope destroys this sink, so the second open meets a file that already has a line
    // and must append to it, not truncate it.
    auto sink = open_sink(5242880);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->path(), dir / "logs" / "Palisor.log");
    sink->write(Record{at(2025, 1, 31, 13, 5, 9), Level::Warn, "palisor_lib::startup", "first"});
  }
  auto again = open_sink(5242880);
  again->write(Record{at(2025, 1, 31, 13, 5, 10), Level::Info, "palisor_lib", "second"});
  EXPECT_EQ(slurp(dir / "logs" / "Palisor.log"),
            "[2025-01-31][13:05:09][palisor_lib::startup][WARN] first\n"
            "[2025-01-31][13:05:10][palisor_lib][INFO] second\n");
  // The file must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(dir / "logs" / "Palisor.log").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LogFileTest, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  auto sink = open_sink(1000);
  sink->write(record_of(600, 'a'));
  sink->write(record_of(400, 'b'));  // exactly 1000: no rotation
  EXPECT_EQ(names_in(dir / "logs"), std::vector<std::string>{"Palisor.log"});

  sink->write(record_of(300, 'c'));  // would pass 1000: rotate first
  EXPECT_EQ(names_in(dir / "logs"), (std::vector<std::string>{"Palisor.log", "Palisor_2025-01-31_13-05-09.log"}));
  // The rotated file holds 600 + 400 bytes; the 300 of the third record went to the new file, so
  // no record is split between two files.
  EXPECT_EQ(slurp(dir / "logs" / "Palisor_2025-01-31_13-05-09.log").size(), 1000u);
  const std::string current = slurp(dir / "logs" / "Palisor.log");
  EXPECT_EQ(current.size(), 300u);
  EXPECT_NE(current.find("ccc"), std::string::npos);
}

TEST_F(LogFileTest, AFirstWriteIntoAnEmptyFileNeverRotates) {
  auto sink = open_sink(500);
  // The record alone exceeds the limit of 500, but rotating an empty file would gain no room, so
  // it is written whole.
  sink->write(record_of(800));
  EXPECT_EQ(names_in(dir / "logs"), std::vector<std::string>{"Palisor.log"});
  EXPECT_EQ(slurp(dir / "logs" / "Palisor.log").size(), 800u);
}

TEST_F(LogFileTest, KeepsFourRotatedFilesBeforeMovingTheCurrentOne) {
  std::filesystem::create_directories(dir / "logs");
  // All these files are created now, so their age can be told only from the stamp in the name.
  // They are listed out of order so that neither creation order nor listing order gives the right
  // answer by chance.
  for (const char* name : {"Palisor_2024-05-01_10-00-00.log", "Palisor_2023-01-01_00-00-00.log",
                           "Palisor_2024-06-01_10-00-00.log", "Palisor_2023-07-01_09-30-00.log",
                           "Palisor_2024-01-01_00-00-00.log", "Palisor_2022-01-01_00-00-00_1.log",
                           // not rotated files of this log:
                           "Other_2000-01-01_00-00-00.log", "Palisor_old.log", "Palisor_2000-01-01_00-00-00.txt"}) {
    std::ofstream(dir / "logs" / name) << "old";
  }
  auto sink = open_sink(1000);
  sink->write(record_of(900));
  // 900 + 200 passes 1000 and triggers the rotation.
  sink->write(record_of(200));
  // Of the six rotated files the two oldest, from 2022 and January 2023, are deleted before the
  // current file is moved. Four old ones plus the new one therefore remain, five in all. The three
  // names that do not fit the pattern survive, however old their stamp.
  EXPECT_EQ(names_in(dir / "logs"), (std::vector<std::string>{
                                        "Other_2000-01-01_00-00-00.log",
                                        "Palisor.log",
                                        "Palisor_2000-01-01_00-00-00.txt",
                                        "Palisor_2023-07-01_09-30-00.log",
                                        "Palisor_2024-01-01_00-00-00.log",
                                        "Palisor_2024-05-01_10-00-00.log",
                                        "Palisor_2024-06-01_10-00-00.log",
                                        "Palisor_2025-01-31_13-05-09.log",
                                        "Palisor_old.log",
                                    }));
}

TEST_F(LogFileTest, TwoRotationsInOneSecondKeepBothFiles) {
  auto sink = open_sink(1000);
  sink->write(record_of(1000, 'a'));
  // The file is exactly full, so this write and the next each rotate first, within the same clock
  // second. The second rotation finds its name taken and adds _1 instead of overwriting the first
  // file.
  sink->write(record_of(1000, 'b'));
  sink->write(record_of(1000, 'c'));
  EXPECT_EQ(names_in(dir / "logs"), (std::vector<std::string>{"Palisor.log", "Palisor_2025-01-31_13-05-09.log",
                                                              "Palisor_2025-01-31_13-05-09_1.log"}));
  // Index 500 lies far behind the 33 bytes around the message, so it shows the fill character of
  // the record.
  EXPECT_EQ(slurp(dir / "logs" / "Palisor_2025-01-31_13-05-09.log")[500], 'a');
  EXPECT_EQ(slurp(dir / "logs" / "Palisor_2025-01-31_13-05-09_1.log")[500], 'b');
  clock.advance(seconds{1});
  sink->write(record_of(1000, 'd'));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "Palisor_2025-01-31_13-05-10.log"));
}

TEST_F(LogFileTest, FailedRotationKeepsWritingAndRetries) {
  auto sink = open_sink(1000);
  sink->write(record_of(1000, 'a'));
  // The fault is used up by one rename, so the first rotation fails and the next one can succeed.
  fs.inject(fs::Fault{.op = fs::FsOp::Rename, .error_number = EBUSY, .times = 1});
  EXPECT_NO_THROW(sink->write(record_of(100, 'b')));
  // The record goes into the file that is already full, 1000 + 100 bytes: passing the limit is
  // preferred to losing a record.
  EXPECT_EQ(slurp(dir / "logs" / "Palisor.log").size(), 1100u);  // nothing lost
  sink->write(record_of(100, 'c'));                               // the next write rotates
  EXPECT_EQ(slurp(dir / "logs" / "Palisor_2025-01-31_13-05-09.log").size(), 1100u);
  EXPECT_EQ(slurp(dir / "logs" / "Palisor.log").size(), 100u);
}

TEST_F(LogFileTest, AFileThatCannotBeReopenedDropsRecordsUntilItCan) {
  auto sink = open_sink(1000);
  sink->write(record_of(1000, 'a'));
  // Injected after the sink is open, since opening it would otherwise use up a fault. Renaming
  // still works, so the full file is moved away and the two failures hit the reopening.
  fs.inject(fs::Fault{.op = fs::FsOp::Open, .path_pattern = "*/Palisor.log", .error_number = EMFILE, .times = 2});
  EXPECT_NO_THROW(sink->write(record_of(100, 'b')));  // rotated, reopening fails: dropped
  EXPECT_NO_THROW(sink->write(record_of(100, 'c')));  // reopening fails again: dropped
  sink->write(record_of(100, 'd'));
  EXPECT_EQ(slurp(dir / "logs" / "Palisor.log").back(), '\n');
  // 100 bytes means that "d" alone was written; the dropped records are not kept back and added
  // later.
  EXPECT_EQ(slurp(dir / "logs" / "Palisor.log").size(), 100u);
  EXPECT_EQ(slurp(dir / "logs" / "Palisor.log")[50], 'd');
}

TEST_F(LogFileTest, OpenAnswersTheFolderError) {
  // The folder error must come back with its own number, so that the caller can see why there is
  // no log file.
  fs.inject(fs::Fault{.op = fs::FsOp::CreateFolders, .error_number = EROFS});
  auto sink = LogFile::open(fs, clock, LogFileOptions{dir / "logs", "Palisor"});
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().error_number(), EROFS);
}

TEST_F(LogFileTest, ALinkInPlaceOfTheLogFileIsRefused) {
  std::filesystem::create_directories(dir / "logs");
  std::ofstream(dir / "elsewhere.txt") << "kept";
  // Following this link would append log lines to a file outside the log folder; the last check
  // shows that its content is unchanged.
  std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "logs" / "Palisor.log");
  auto sink = LogFile::open(fs, clock, LogFileOptions{dir / "logs", "Palisor"});
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().message, (dir / "logs" / "Palisor.log").string() + " is a symbolic link, which is not followed");
  EXPECT_EQ(slurp(dir / "elsewhere.txt"), "kept");
}

TEST(LogFileNames, RotatedNameIsUtcStamp) {
  EXPECT_EQ(log_file_name("Palisor"), "Palisor.log");
  // The half second is dropped, so all rotations within one second share a stamp.
  EXPECT_EQ(rotated_log_name("Palisor", at(2025, 1, 31, 13, 5, 9) + milliseconds{500}),
            "Palisor_2025-01-31_13-05-09.log");
}

}  // namespace
}  // namespace palisor::logging
