// The records of temporary copies in the data folder and the start's sweep of them: the copies of
// writers that are gone go with their journal files and then their records, a copy still being
// written is left alone, nothing but a temporary copy's names is ever removed, and a removal that
// hangs holds no caller and keeps its record.
#include "backup/copy_records.hpp"
#include "backup/passphrase_copy.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "held_engine_writes.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr const char* kEarlier = "the user's earlier file";
constexpr const char* kRecordsPassphrase = "a passphrase long enough";

void record_put(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class CopyRecordsTest : public ::testing::Test {
 protected:
  CopyRecordsTest() { record_put(out_ / "backup.db", kEarlier); }

  // A writer in another process that records `name` in `folder`, makes the copy and its journal
  // files there and is killed: its record stays, unlocked.
  void gone_writer(const stdfs::path& folder, const std::string& name, bool make_files = true) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto record = backup::CopyRecord::write(fs::real_fs(), records(), folder, name);
      if (!record) ::_exit(2);
      if (make_files) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) record_put(folder / (name + suffix), "copy");
      }
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before its end";
  }

  stdfs::path records() const { return data_.path() / "unfinished-copies"; }

  TempDir data_;
  TempDir out_;
};

TEST_F(CopyRecordsTest, TheSweepRemovesTheCopiesOfGoneWritersAndNothingElse) {
  gone_writer(out_.path(), "backup.db.4120.0.tmp");
  gone_writer(out_.path() / "gone-folder", "backup.db.4120.1.tmp", false);  // its folder is gone too
  gone_writer(out_.path(), "backup.db", false);  // a record that names the user's file is not ours
  record_put(records() / "0123456789abcdef0123456789abcdef.part", "");  // cut before it was placed: no copy yet
  record_put(out_ / "backup.db.4121.0.tmp", "another writer's, unrecorded");
  ASSERT_EQ(testing::sorted_file_names(records()).size(), 4u);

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
    EXPECT_EQ(sweep.removed, 4u);
    EXPECT_EQ(sweep.live, 1u);
    EXPECT_EQ(sweep.kept, 0u);
    std::vector<std::string> left = testing::sorted_file_names(out_.path());
    std::erase_if(left, [](const std::string& name) { return name.starts_with("live.db.") && name.ends_with(".tmp-journal"); });
    EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(testing::sorted_file_names(out_.path()));
    left.resize(3);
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
  EXPECT_THAT(testing::sorted_file_names(records()), ::testing::IsEmpty());
}

TEST_F(CopyRecordsTest, ARemovalThatHangsHoldsNoCallerAndKeepsItsRecord) {
  gone_writer(out_.path(), "backup.db.4120.0.tmp");
  fs::FaultyFs hanging;
  hanging.inject({.op = fs::FsOp::RemoveAt, .path_pattern = "*.tmp", .error_number = 0, .hold = true});
  std::shared_future<backup::CopySweep> sweep = backup::start_copy_sweep(hanging, records());
  ASSERT_TRUE(hanging.wait_until_held(1, 20s));
  EXPECT_EQ(sweep.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(testing::sorted_file_names(records()).size(), 1u);
  // Another start meanwhile takes the hanging removal for a writer that still runs.
  const backup::CopySweep other = backup::sweep_copy_records(fs::real_fs(), records());
  EXPECT_EQ(other.live, 1u);

  hanging.release_held();
  EXPECT_EQ(sweep.get().removed, 1u);
  EXPECT_THAT(testing::sorted_file_names(out_.path()), ElementsAre("backup.db"));
  EXPECT_EQ(read_file_text(out_ / "backup.db"), kEarlier);
  EXPECT_THAT(testing::sorted_file_names(records()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace palisor::testing
