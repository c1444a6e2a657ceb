// The records of temporary copies in the data folder and the start's sweep of them: the copies of
// writers that are gone go with their journal files and then their records, a copy still being
// written is left alone (also the copy an image started again by execv makes), nothing but the
// names a record proves its own is ever removed, a folder that is away keeps its records until it
// is back or they are old, what is not a record is removed without being opened, and a folder
// that hangs holds only its own records.
#include "backup/copy_records.hpp"
#include "backup/copy_sweep.hpp"
#include "backup/passphrase_copy.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture_sink.hpp"
#include "held_engine_writes.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr const char* kEarlier = "the user's earlier file";
constexpr const char* kRecordsPassphrase = "a passphrase long enough";
constexpr std::string_view kSweepTarget = "palisor_lib::backup";
constexpr auto kSweepWaitBound = 20s;  // far past any working sweep: only a fault reaches it

void sweep_put(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Waits up to kSweepWaitBound for `done`, looking again every 10 ms.
template <class Condition>
bool sweep_reached(Condition done) {
  const auto until = std::chrono::steady_clock::now() + kSweepWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CopyRecordsTest : public ::testing::Test {
 protected:
  CopyRecordsTest() { sweep_put(out_ / "backup.db", kEarlier); }

  // A writer in another process that records a copy to "backup.db" in `folder`, makes the copy
  // and its journal files there and is killed: its record stays, unlocked.
  void gone_writer(const stdfs::path& folder, bool make_files = true) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto record = backup::CopyRecord::write(fs::real_fs(), records(), folder, "backup.db");
      if (!record) ::_exit(2);
      if (make_files) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) sweep_put(folder / (record->copy_name() + suffix), "copy");
      }
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before its end";
  }

  stdfs::path records() const { return data_.path() / "unfinished-copies"; }
  std::vector<std::string> swept_messages() const { return capture_.sink().messages(logging::Level::Warn, kSweepTarget); }

  TempDir data_;
  TempDir out_;
  mutable ScopedCapture capture_;
};

TEST_F(CopyRecordsTest, TheSweepRemovesTheCopiesOfGoneWritersAndNothingElse) {
  gone_writer(out_.path());
  sweep_put(records() / "0123456789abcdef.part", "");  // cut before it was placed: no copy yet
  sweep_put(out_ / "backup.db.4121.0.tmp", "another writer's, unrecorded");
  ASSERT_EQ(testing::sorted_file_names(records()).size(), 2u);
  ASSERT_EQ(testing::sorted_file_names(out_.path()).size(), 6u);

  // A copy being written right now by this process: held in its re-key's journal.
  KeyedDatabases dbs(KeyedDatabases::Schema::Latest);
  dbs.exec(false, "PRAGMA wal_checkpoint(TRUNCATE);");
  const stdfs::path live_destination = out_ / "live.db";
  std::expected<void, std::string> live_outcome;
  std::thread live;
  {
    HeldEngineWrites held("live.db.", "-journal");
    live = std::thread([&] {
      live_outcome = backup::write_passphrase_copy(dbs.main_path(), live_destination,
                                                   db::SecretText(kRecordsPassphrase), records());
    });
    EXPECT_TRUE(held.wait_until_held());
    const backup::CopySweep sweep = backup::sweep_copy_records(fs::real_fs(), records());
    EXPECT_EQ(sweep.removed, 2u);
    EXPECT_EQ(sweep.live, 1u);
    EXPECT_EQ(sweep.kept, 0u);
    EXPECT_EQ(sweep.dropped, 0u);
    std::vector<std::string> left = testing::sorted_file_names(out_.path());
    std::erase_if(left, [](const std::string& name) { return name.starts_with("live.db.") && name.ends_with(".tmp-journal"); });
    ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(testing::sorted_file_names(out_.path()));
    EXPECT_EQ(left[0], "backup.db");
    EXPECT_EQ(left[1], "backup.db.4121.0.tmp");
    EXPECT_TRUE(left[2].starts_with("live.db.") && left[2].ends_with(".tmp")) << left[2];
    EXPECT_EQ(testing::sorted_file_names(records()).size(), 1u);
    held.release();
    live.join();
  }
  EXPECT_TRUE(live_outcome.has_value()) << live_outcome.error();
  EXPECT_THAT(testing::sorted_file_names(out_.path()), ElementsAre("backup.db", "backup.db.4121.0.tmp", "live.db"));
  EXPECT_EQ(read_file_text(out_ / "backup.db"), kEarlier);
  EXPECT_THAT(testing::sorted_file_names(records()), IsEmpty());
}

// Records whose writers are gone but that prove no copy their own: each is dropped with a log
// line and nothing it names is touched, whoever wrote it.
TEST_F(CopyRecordsTest, ARecordThatDoesNotProveItsCopyIsDroppedAndNothingItNamesIsTouched) {
  TempDir elsewhere;
  auto live = backup::CopyRecord::write(fs::real_fs(), records(), out_.path(), "backup.db");
  ASSERT_TRUE(live.has_value());
  sweep_put(out_ / live->copy_name(), "a live writer's copy");
  struct Case {
    const char* what;
    stdfs::path folder;
    std::string name;
  };
  const std::string pid = std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"another folder's temporary-shaped file", elsewhere.path(), "x.db." + pid + ".0.tmp"},
      {"another folder's file with another token", elsewhere.path(), "x.db." + pid + ".0.fedcba9876543210.tmp"},
      {"the user's own file", out_.path(), "backup.db"},
      {"the live writer's copy", out_.path(), live->copy_name()},
  };
  const std::string token = "0123456789abcdef";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sweep_put(c.folder / c.name, "not the sweep's");
    sweep_put(c.folder / (c.name + "-journal"), "not the sweep's");
    sweep_put(records() / (token + ".json"),
              nlohmann::json{{"folder", c.folder.string()}, {"name", c.name}}.dump());
    capture_.sink().clear();
    const backup::CopySweep sweep = backup::sweep_copy_records(fs::real_fs(), records());
    EXPECT_EQ(sweep.dropped, 1u);
    EXPECT_EQ(sweep.removed, 0u);
    EXPECT_EQ(sweep.live, 1u);
    EXPECT_TRUE(stdfs::exists(c.folder / c.name));
    EXPECT_TRUE(stdfs::exists(c.folder / (c.name + "-journal")));
    EXPECT_THAT(swept_messages(), ElementsAre(HasSubstr("it names no temporary copy of its own")));
    EXPECT_EQ(testing::sorted_file_names(records()), (std::vector<std::string>{live->path().filename().string()}));
  }
  EXPECT_EQ(read_file_text(out_ / live->copy_name()), "not the sweep's");
}

TEST_F(CopyRecordsTest, AFolderThatIsAwayKeepsItsRecordsUntilItIsBackOrTheyAreOld) {
  const stdfs::path stick = out_ / "stick";
  struct Case {
    const char* what;
    std::chrono::hours later;  // the sweep's time after the record was written
    bool back;                 // the folder is back for a second sweep
  };
  const std::vector<Case> cases = {
      {"back after a start without it", 0h, true},
      {"away for 29 days", 29 * 24h, false},
      {"away for 31 days", 31 * 24h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::create_directories(stick);
    gone_writer(stick);
    stdfs::rename(stick, out_ / "stick.out");
    capture_.sink().clear();
    const bool old = c.later > backup::kUnreachableCopyRecordAge;
    const backup::CopySweep away =
        backup::sweep_copy_records(fs::real_fs(), records(), std::chrono::system_clock::now() + c.later);
    EXPECT_EQ(away.kept, old ? 0u : 1u);
    EXPECT_EQ(away.dropped, old ? 1u : 0u);
    EXPECT_EQ(testing::sorted_file_names(records()).size(), old ? 0u : 1u);
    if (old) {
      EXPECT_THAT(swept_messages(), ElementsAre(HasSubstr("it is more than 30 days old")));
    } else {
      EXPECT_THAT(swept_messages(), IsEmpty());
    }
    stdfs::rename(out_ / "stick.out", stick);
    EXPECT_EQ(testing::sorted_file_names(stick).size(), 4u) << "the copy was touched while its folder was away";
    if (c.back) {
      const backup::CopySweep back = backup::sweep_copy_records(fs::real_fs(), records());
      EXPECT_EQ(back.removed, 1u);
      EXPECT_THAT(testing::sorted_file_names(stick), IsEmpty());
    }
    stdfs::remove_all(stick);
    stdfs::remove_all(records());
  }
}

TEST_F(CopyRecordsTest, ARecordThatCannotBeReadIsKeptUntilItIsOld) {
  gone_writer(out_.path());
  fs::FaultyFs failing;
  failing.inject({.op = fs::FsOp::ReadAt, .path_pattern = "*/unfinished-copies/*.json", .error_number = EIO});
  const backup::CopySweep young = backup::sweep_copy_records(failing, records());
  EXPECT_EQ(young.kept, 1u);
  EXPECT_THAT(swept_messages(), IsEmpty());
  const backup::CopySweep old = backup::sweep_copy_records(failing, records(), std::chrono::system_clock::now() + 31 * 24h);
  EXPECT_EQ(old.dropped, 1u);
  EXPECT_THAT(swept_messages(), ElementsAre(HasSubstr("it is more than 30 days old and cannot be read")));
  EXPECT_THAT(testing::sorted_file_names(records()), IsEmpty());
  EXPECT_EQ(testing::sorted_file_names(out_.path()).size(), 5u) << "a record that was not read was acted on";
}

// What is not a small regular file in the records folder is removed without ever being opened
// (a FIFO opened for reading would wait for a writer for ever), and logged.
TEST_F(CopyRecordsTest, WhatIsNotARecordFileIsRemovedUnopenedAndLogged) {
  stdfs::create_directories(records() / "00000000000000aa.json" / "inside");
  ASSERT_EQ(::mkfifo((records() / "00000000000000bb.json").c_str(), 0600), 0);
  sweep_put(out_ / "linked.db", "a link's target");
  stdfs::create_symlink(out_ / "linked.db", records() / "00000000000000cc.json");
  sweep_put(records() / "00000000000000dd.json", std::string(backup::kCopyRecordSizeLimit + 1, ' '));
  fs::FaultyFs counted;
  std::shared_future<backup::CopySweep> sweep =
      backup::start_copy_sweep(counted, records(), std::chrono::system_clock::now());
  ASSERT_EQ(sweep.wait_for(kSweepWaitBound), std::future_status::ready) << "the sweep waits on a record";
  EXPECT_EQ(sweep.get().dropped, 4u);
  EXPECT_EQ(counted.calls(fs::FsOp::Open), 0);
  EXPECT_THAT(testing::sorted_file_names(records()), IsEmpty());
  EXPECT_EQ(read_file_text(out_ / "linked.db"), "a link's target");
  std::vector<std::string> messages = swept_messages();
  std::sort(messages.begin(), messages.end());
  EXPECT_THAT(messages, ElementsAre(HasSubstr("00000000000000aa.json: it is a folder"),
                                    HasSubstr("00000000000000bb.json: it is a FIFO, socket or device"),
                                    HasSubstr("00000000000000cc.json: it is a symbolic link"),
                                    HasSubstr("00000000000000dd.json: it is a file of 65537 bytes")));
}

TEST_F(CopyRecordsTest, AFolderThatHangsHoldsOnlyItsOwnRecords) {
  constexpr int kFolders = 8;
  for (int i = 0; i < kFolders; ++i) {
    stdfs::create_directories(out_ / ("folder-" + std::to_string(i)));
    gone_writer(out_ / ("folder-" + std::to_string(i)));
  }
  fs::FaultyFs hanging;
  hanging.inject({.op = fs::FsOp::OpenFolderWithoutLinks, .path_pattern = "*/folder-3", .error_number = 0, .hold = true});
  std::shared_future<backup::CopySweep> sweep =
      backup::start_copy_sweep(hanging, records(), std::chrono::system_clock::now());
  ASSERT_TRUE(hanging.wait_until_held(1, kSweepWaitBound));
  auto others_swept = [&] {
    for (int i = 0; i < kFolders; ++i) {
      if (i != 3 && !testing::sorted_file_names(out_ / ("folder-" + std::to_string(i))).empty()) return false;
    }
    return testing::sorted_file_names(records()).size() == 1u;
  };
  EXPECT_TRUE(sweep_reached(others_swept)) << "a folder that hangs held the others";
  EXPECT_EQ(testing::sorted_file_names(out_ / "folder-3").size(), 4u);
  EXPECT_EQ(sweep.wait_for(0s), std::future_status::timeout);
  // Another start meanwhile takes the held record for a writer that still runs.
  const backup::CopySweep other = backup::sweep_copy_records(fs::real_fs(), records());
  EXPECT_EQ(other.live, 1u);

  hanging.release_held();
  EXPECT_EQ(sweep.get().removed, static_cast<std::size_t>(kFolders));
  EXPECT_THAT(testing::sorted_file_names(out_ / "folder-3"), IsEmpty());
  EXPECT_THAT(testing::sorted_file_names(records()), IsEmpty());
}

TEST_F(CopyRecordsTest, ARemovalThatHangsHoldsNoCallerAndKeepsItsRecord) {
  gone_writer(out_.path());
  fs::FaultyFs hanging;
  hanging.inject({.op = fs::FsOp::RemoveAt, .path_pattern = "*.tmp", .error_number = 0, .hold = true});
  std::shared_future<backup::CopySweep> sweep = backup::start_copy_sweep(hanging, records(), std::chrono::system_clock::now());
  ASSERT_TRUE(hanging.wait_until_held(1, kSweepWaitBound));
  EXPECT_EQ(sweep.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(testing::sorted_file_names(records()).size(), 1u);
  const backup::CopySweep other = backup::sweep_copy_records(fs::real_fs(), records());
  EXPECT_EQ(other.live, 1u);

  hanging.release_held();
  EXPECT_EQ(sweep.get().removed, 1u);
  EXPECT_THAT(testing::sorted_file_names(out_.path()), ElementsAre("backup.db"));
  EXPECT_EQ(read_file_text(out_ / "backup.db"), kEarlier);
  EXPECT_THAT(testing::sorted_file_names(records()), IsEmpty());
}

// An image started again by execv keeps the process id and counts its temporary names from 0
// again: the copy it makes must not be the one its former image's stale record names. Each image
// is this test program, run again on this test alone with the phase in its environment.
constexpr const char* kRestartPhase = "PALISOR_TEST_COPY_RESTART_PHASE";
constexpr const char* kRestartRecords = "PALISOR_TEST_COPY_RESTART_RECORDS";
constexpr const char* kRestartFolder = "PALISOR_TEST_COPY_RESTART_FOLDER";
constexpr const char* kRestartStale = "PALISOR_TEST_COPY_RESTART_STALE";

[[noreturn]] void start_again(const char* phase) {
  ::setenv(kRestartPhase, phase, 1);
  std::string filter = "--gtest_filter=CopyRecordsRestartTest.*";
  std::string self = stdfs::read_symlink("/proc/self/exe").string();
  char* arguments[] = {self.data(), filter.data(), nullptr};
  ::execv(self.c_str(), arguments);
  ::_exit(20);
}

// One image's part: the first records and makes a copy and starts again, its record's lock gone
// with it; the second records and makes its own copy, sweeps, and writes what it found.
[[noreturn]] void restart_image(std::string_view phase) {
  const stdfs::path records = std::getenv(kRestartRecords);
  const stdfs::path folder = std::getenv(kRestartFolder);
  auto record = backup::CopyRecord::write(fs::real_fs(), records, folder, "backup.db");
  if (!record) ::_exit(21);
  for (const char* suffix : {"", "-journal"}) sweep_put(folder / (record->copy_name() + suffix), "copy");
  if (phase == "first") {
    ::setenv(kRestartStale, record->copy_name().c_str(), 1);
    start_again("second");
  }
  const backup::CopySweep sweep = backup::sweep_copy_records(fs::real_fs(), records);
  sweep_put(folder.parent_path() / "restart.txt",
            fmt::format("{}\n{}\n{} {}\n", std::getenv(kRestartStale), record->copy_name(), sweep.removed, sweep.live));
  ::_exit(0);  // the record stays, as a kill leaves it
}

TEST(CopyRecordsRestartTest, TheCopyOfAnImageStartedAgainIsNotTheStaleRecordsAndOutlivesItsSweep) {
  if (const char* phase = std::getenv(kRestartPhase)) restart_image(phase);
  TempDir temp;
  const stdfs::path folder = temp.path() / "out";
  stdfs::create_directories(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kRestartRecords, (temp.path() / "unfinished-copies").c_str(), 1);
    ::setenv(kRestartFolder, folder.c_str(), 1);
    start_again("first");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream found(read_file_text(temp.path() / "restart.txt"));
  std::string stale, live, counts;
  std::getline(found, stale);
  std::getline(found, live);
  std::getline(found, counts);
  // Both images' names have the same process id and counter value; only the token tells them apart.
  const std::string same_start = "backup.db." + std::to_string(child) + ".0.";
  EXPECT_TRUE(stale.starts_with(same_start)) << stale;
  EXPECT_TRUE(live.starts_with(same_start)) << live;
  EXPECT_NE(stale, live);
  EXPECT_EQ(counts, "1 1");
  EXPECT_THAT(testing::sorted_file_names(folder), ElementsAre(live, live + "-journal"));
}

}  // namespace
}  // namespace palisor::testing
