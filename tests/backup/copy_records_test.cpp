// The records of temporary copies in the data folder and the start's sweep of them: the copies of
// writers that are gone go with their journal files and then their records, a copy still being
// written is left alone (also the copy an image started again by execv makes), nothing but the
// names a record proves its own is ever removed, a folder that is away keeps its records until it
// is back or they are old, what is not a record is never opened, nothing is touched through a
// link in the records folder's place, and folders that hang hold only their own records.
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
#include <map>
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
using ::testing::AllOf;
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
// line and nothing it names is touched, whoever wrote it. A text that no command would take as a
// path (U+0000, which ends a name early at the system call, or a ".." component) is no name.
TEST_F(CopyRecordsTest, ARecordThatDoesNotProveItsCopyIsDroppedAndNothingItNamesIsTouched) {
  TempDir elsewhere;
  auto live = backup::CopyRecord::write(fs::real_fs(), records(), out_.path(), "backup.db");
  ASSERT_TRUE(live.has_value());
  sweep_put(out_ / live->copy_name(), "a live writer's copy");
  const std::string token = "0123456789abcdef";
  const std::string copy_name = "backup.db.5.1." + token + ".tmp";
  struct Case {
    const char* what;
    std::string folder;  // as recorded
    std::string name;    // as recorded
    stdfs::path reached;  // the file a sweep acting on the record would reach
    const char* why;
  };
  const char* kNoCopy = "it names no temporary copy of its own";
  const char* kNulName = "the name it gives cannot be a path: a path must not contain the character U+0000 (NUL)";
  const char* kNulFolder = "the folder it names cannot be a path: a path must not contain the character U+0000 (NUL)";
  const std::string pid = std::to_string(::getpid());
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"another folder's temporary-shaped file", elsewhere.path(), "x.db." + pid + ".0.tmp",
       elsewhere / ("x.db." + pid + ".0.tmp"), kNoCopy},
      {"another folder's file with another token", elsewhere.path(), "x.db." + pid + ".0.fedcba9876543210.tmp",
       elsewhere / ("x.db." + pid + ".0.fedcba9876543210.tmp"), kNoCopy},
      {"the user's own file", out_.path(), "backup.db", out_ / "backup.db", kNoCopy},
      {"the live writer's copy", out_.path(), live->copy_name(), out_ / live->copy_name(), kNoCopy},
      {"the user's file before U+0000 in the name", out_.path(), "report.odt\0.5.1."s + token + ".tmp",
       out_ / "report.odt", kNulName},
      {"a folder cut short by U+0000", out_.path().string() + "\0x"s, copy_name, out_ / copy_name, kNulFolder},
      {"a folder with a \"..\" component", (out_ / "sub" / "..").string(), copy_name, out_ / copy_name,
       "the folder it names has a \"..\" component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sweep_put(c.reached, "not the sweep's");
    sweep_put(c.reached.string() + "-journal", "not the sweep's");
    stdfs::create_directories(out_ / "sub");
    sweep_put(records() / (token + ".json"), nlohmann::json{{"folder", c.folder}, {"name", c.name}}.dump());
    capture_.sink().clear();
    const backup::CopySweep sweep = backup::sweep_copy_records(fs::real_fs(), records());
    EXPECT_EQ(sweep.dropped, 1u);
    EXPECT_EQ(sweep.removed, 0u);
    EXPECT_EQ(sweep.live, 1u);
    EXPECT_EQ(read_file_text(c.reached), "not the sweep's");
    EXPECT_EQ(read_file_text(c.reached.string() + "-journal"), "not the sweep's");
    EXPECT_THAT(swept_messages(), ElementsAre(AllOf(HasSubstr(token + ".json"), HasSubstr(c.why))));
    EXPECT_EQ(testing::sorted_file_names(records()), (std::vector<std::string>{live->path().filename().string()}));
  }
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

// A recorded folder is opened one component at a time with no link followed: a record whose
// folder's path goes through a symbolic link (its last component or one on the way) reaches
// nothing, so the files of a copy's shape in the link's target stay, and the record is kept as a
// folder that is away is, until it is old.
TEST_F(CopyRecordsTest, ARecordedFolderBehindALinkHasNothingInItRemoved) {
  TempDir users;
  stdfs::create_directories(users / "inner");
  stdfs::create_symlink(users.path(), out_ / "linked");
  for (const stdfs::path& recorded : {out_ / "linked", out_ / "linked" / "inner"}) {
    SCOPED_TRACE(recorded.string());
    gone_writer(recorded);
    const stdfs::path reached = users / stdfs::relative(recorded, out_ / "linked");
    const std::vector<std::string> before = testing::sorted_file_names(reached);
    ASSERT_EQ(before.size(), recorded == out_ / "linked" ? 5u : 4u);  // the copy, its three companions (and "inner")
    const backup::CopySweep sweep = backup::sweep_copy_records(fs::real_fs(), records());
    EXPECT_EQ(sweep.removed, 0u);
    EXPECT_EQ(sweep.kept, 1u);
    EXPECT_EQ(testing::sorted_file_names(reached), before) << "a file was removed through the link";
    EXPECT_EQ(testing::sorted_file_names(records()).size(), 1u);
    for (const std::string& name : before) {
      if (name != "inner") stdfs::remove(reached / name);
    }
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

// Nothing in the records folder is opened but what has a record's name and is a small regular
// file (a FIFO opened for reading would wait for a writer for ever). With a record's name, a
// FIFO, a link (never what it leads to) and an oversized file are removed, a folder is left with
// what it holds; any other name is left as it is. Each is logged.
TEST_F(CopyRecordsTest, WhatIsNotARecordIsNeverOpenedAndNoFolderIsRemoved) {
  stdfs::create_directories(records() / "00000000000000aa.json");
  sweep_put(records() / "00000000000000aa.json" / "inside.json", "a file in a folder");
  ASSERT_EQ(::mkfifo((records() / "00000000000000bb.json").c_str(), 0600), 0);
  sweep_put(out_ / "linked.db", "a link's target");
  stdfs::create_symlink(out_ / "linked.db", records() / "00000000000000cc.json");
  sweep_put(records() / "00000000000000dd.json", std::string(backup::kCopyRecordSizeLimit + 1, ' '));
  sweep_put(records() / "settings.json", "not a record's name");
  sweep_put(records() / "0123456789ABCDEF.json", "not a record's name: upper case");
  stdfs::create_directories(records() / "photos.json");
  sweep_put(records() / "photos.json" / "a.jpg", "a photo");
  fs::FaultyFs counted;
  counted.inject({.op = fs::FsOp::OpenAt, .path_pattern = "*/unfinished-copies/*", .error_number = EIO});
  std::shared_future<backup::CopySweep> sweep =
      backup::start_copy_sweep(counted, records(), std::chrono::system_clock::now());
  ASSERT_EQ(sweep.wait_for(kSweepWaitBound), std::future_status::ready) << "the sweep waits on a record";
  EXPECT_EQ(sweep.get().dropped, 3u);
  EXPECT_EQ(sweep.get().left, 4u);
  EXPECT_EQ(counted.injected_failures(), 0) << "an entry was opened";
  EXPECT_THAT(testing::sorted_file_names(records()),
              ElementsAre("00000000000000aa.json", "0123456789ABCDEF.json", "photos.json", "settings.json"));
  EXPECT_EQ(read_file_text(records() / "00000000000000aa.json" / "inside.json"), "a file in a folder");
  EXPECT_EQ(read_file_text(records() / "photos.json" / "a.jpg"), "a photo");
  EXPECT_EQ(read_file_text(records() / "settings.json"), "not a record's name");
  EXPECT_EQ(read_file_text(out_ / "linked.db"), "a link's target");
  std::vector<std::string> messages = swept_messages();
  std::sort(messages.begin(), messages.end());
  EXPECT_THAT(messages, ElementsAre(HasSubstr("left " + (records() / "00000000000000aa.json").string() +
                                              " where it is: it is a folder"),
                                    HasSubstr("left " + (records() / "0123456789ABCDEF.json").string() +
                                              " where it is: its name is not a record's"),
                                    HasSubstr("left " + (records() / "photos.json").string() +
                                              " where it is: its name is not a record's"),
                                    HasSubstr("left " + (records() / "settings.json").string() +
                                              " where it is: its name is not a record's"),
                                    HasSubstr("00000000000000bb.json: it is a FIFO, socket or device"),
                                    HasSubstr("00000000000000cc.json: it is a symbolic link"),
                                    HasSubstr("00000000000000dd.json: it is a file of 65537 bytes")));
}

// The records folder is opened without following a link: in place of it a link to a folder of
// the user's (a record's name in it, a folder, a file named as a record is) or a file has
// nothing in it read or removed, whether the sweep or a writer finds it; it is set aside
// untouched, logged, and a folder of the program's own takes its place.
TEST_F(CopyRecordsTest, ALinkOrFileInPlaceOfTheRecordsFolderIsSetAsideUntouched) {
  const std::string token = "0123456789abcdef";
  const std::string copy_name = "backup.db.5.1." + token + ".tmp";
  struct Case {
    const char* what;
    bool link;     // a link to the user's folder, else a file
    bool writer;   // a writer finds it first, else the start's sweep
  };
  const std::vector<Case> cases = {
      {"a link found by the sweep", true, false},
      {"a link found by a writer", true, true},
      {"a file found by the sweep", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir documents;
    std::map<std::string, std::string> user_files = {
        {"settings.json", "{}"},
        {"report.odt", "the user's report"},
        {"draft.part", "a draft"},
        {token + ".json", nlohmann::json{{"folder", documents.path().string()}, {"name", copy_name}}.dump()},
        {"fedcba9876543210.part", ""},
        {copy_name, "the user's file of a copy's shape"},
        {"photos.json/a.jpg", "a photo"},
    };
    stdfs::create_directories(documents / "photos.json");
    for (const auto& [name, bytes] : user_files) sweep_put(documents / name, bytes);
    if (c.link) {
      stdfs::create_symlink(documents.path(), records());
    } else {
      sweep_put(records(), "a file of the user's");
    }
    capture_.sink().clear();
    if (c.writer) {
      auto record = backup::CopyRecord::write(fs::real_fs(), records(), out_.path(), "backup.db");
      ASSERT_TRUE(record.has_value()) << record.error().message;
      EXPECT_EQ(record->path().parent_path(), records());
      EXPECT_EQ(testing::sorted_file_names(records()), (std::vector<std::string>{record->path().filename().string()}));
    } else {
      const backup::CopySweep sweep = backup::sweep_copy_records(fs::real_fs(), records());
      EXPECT_EQ(sweep.removed + sweep.dropped + sweep.left + sweep.kept + sweep.live, 0u);
      EXPECT_THAT(testing::sorted_file_names(records()), IsEmpty());
    }
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(records())));
    for (const auto& [name, bytes] : user_files) EXPECT_EQ(read_file_text(documents / name), bytes) << name;
    EXPECT_EQ(testing::sorted_file_names(documents.path()).size(), user_files.size());
    // What stood there is beside it, as it was.
    std::vector<std::string> aside = testing::sorted_file_names(data_.path());
    std::erase(aside, "unfinished-copies");
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(aside);
    EXPECT_TRUE(aside[0].starts_with("unfinished-copies.set-aside-")) << aside[0];
    if (c.link) {
      EXPECT_EQ(stdfs::read_symlink(data_ / aside[0]), documents.path());
    } else {
      EXPECT_EQ(read_file_text(data_ / aside[0]), "a file of the user's");
    }
    EXPECT_THAT(swept_messages(),
                ElementsAre(AllOf(HasSubstr(records().string() + " is a " + (c.link ? "symbolic link to " : "file of ")),
                                  HasSubstr("nothing in it was read or removed"),
                                  HasSubstr("it was renamed " + aside[0]))));
    stdfs::remove_all(data_ / aside[0]);
    stdfs::remove_all(records());
  }
}

// Folders that hang hold only their own records, however many of them there are and wherever
// they sort.
TEST_F(CopyRecordsTest, FoldersThatHangHoldOnlyTheirOwnRecords) {
  struct Case {
    const char* what;
    int folders;
    int hanging;  // the folders from "folder-<first>" on hang
    int first;
  };
  const std::vector<Case> cases = {
      {"one of eight", 8, 1, 3},
      {"five sorting first beside one", 6, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto folder = [&](int i) { return out_ / ("folder-" + std::to_string(i)); };
    auto hangs = [&](int i) { return i >= c.first && i < c.first + c.hanging; };
    fs::FaultyFs hanging;
    for (int i = 0; i < c.folders; ++i) {
      stdfs::create_directories(folder(i));
      gone_writer(folder(i));
      if (hangs(i)) {
        hanging.inject({.op = fs::FsOp::OpenFolderWithoutLinks, .path_pattern = "*/folder-" + std::to_string(i),
                        .error_number = 0, .hold = true});
      }
    }
    std::shared_future<backup::CopySweep> sweep =
        backup::start_copy_sweep(hanging, records(), std::chrono::system_clock::now());
    auto others_swept = [&] {
      for (int i = 0; i < c.folders; ++i) {
        if (!hangs(i) && !testing::sorted_file_names(folder(i)).empty()) return false;
      }
      return testing::sorted_file_names(records()).size() == static_cast<std::size_t>(c.hanging);
    };
    EXPECT_TRUE(sweep_reached(others_swept)) << "folders that hang held the others";
    EXPECT_TRUE(hanging.wait_until_held(c.hanging, kSweepWaitBound));
    for (int i = c.first; i < c.first + c.hanging; ++i) EXPECT_EQ(testing::sorted_file_names(folder(i)).size(), 4u);
    EXPECT_EQ(sweep.wait_for(0s), std::future_status::timeout);
    // Another start meanwhile takes the held records for writers that still run.
    const backup::CopySweep other = backup::sweep_copy_records(fs::real_fs(), records());
    EXPECT_EQ(other.live, static_cast<std::size_t>(c.hanging));

    hanging.release_held();
    EXPECT_EQ(sweep.get().removed, static_cast<std::size_t>(c.folders));
    for (int i = 0; i < c.folders; ++i) EXPECT_THAT(testing::sorted_file_names(folder(i)), IsEmpty());
    EXPECT_THAT(testing::sorted_file_names(records()), IsEmpty());
    for (int i = 0; i < c.folders; ++i) stdfs::remove_all(folder(i));
  }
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
