// The pending launch log: its lines (line feeds and carriage return plus line feed end them) are
// replayed at INFO with their prefix and the file is deleted; a missing file or an unresolved
// folder does nothing.
#include "startup/pending_launch_log.hpp"

#include "capture_sink.hpp"
#include "startup_world.hpp"

#include <gtest/gtest.h>

namespace palisor::startup {
namespace {

TEST(PendingLaunchLogTest, LinesEndAtLineFeedsWithOrWithoutCarriageReturns) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_log_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_log_lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_log_lines("a\rb\r"), (Lines{"a\rb\r"}));
  EXPECT_EQ(split_log_lines(""), Lines{});
  EXPECT_EQ(split_log_lines("\n"), (Lines{""}));
}

TEST(PendingLaunchLogTest, ReplaysEachLineAndDeletesTheFile) {
  testing::ScopedCapture capture;
  testing::TempDir dir;
  const auto path = dir / "launch-gate-pending.log";
  testing::put_file(path, "a\r\nb\xff\n");
  fs::FaultyFs files;

  replay_pending_launch_log(dir.path(), files);
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, "palisor_lib::launch_gate"),
            (std::vector<std::string>{"[launch-gate] (earlier launch) a",
                                      "[launch-gate] (earlier launch) b\xef\xbf\xbd"}));
  EXPECT_FALSE(std::filesystem::exists(path));

  capture.sink().clear();
  replay_pending_launch_log(dir.path(), files);  // nothing left to replay
  replay_pending_launch_log(std::unexpected(std::string("Could not resolve system data directory")), files);
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace palisor::startup
