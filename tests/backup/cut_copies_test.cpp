// A passphrase backup and a snapshot export that the program's end cuts off in the middle of the
// re-key: in a child process the copy holds in the database engine's first journal write, the
// end's clean-up runs and the process ends at once, as the bounded end ends it with the job still
// running. The destination folder then holds the user's earlier file alone, unchanged.
// An allocation that fails anywhere in the end's clean-up (its list, a removal's thread, a
// removal itself) never ends the process: every cut copy's files are still removed.
#include "backup/commands.hpp"
#include "backup/copy_sweep.hpp"
#include "backup/passphrase_copy.hpp"
#include "backup/snapshot_export.hpp"
#include "app_exit/bounded_end.hpp"
#include "platform/fs/faulty_fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "ends_within.hpp"
#include "failing_allocation.hpp"
#include "held_engine_writes.hpp"
#include "keyed_databases.hpp"
#include "snapshot_to_export.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

constexpr const char* kCutPassphrase = "a passphrase long enough";
// How long the end's clean-up may take beside a copy held in its re-key: it must not wait for it,
// so only a fault reaches this.
constexpr auto kCleanUpBound = std::chrono::seconds(10);

std::string cut_file_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CutCopiesTest : public ::testing::Test {
 protected:
  CutCopiesTest() : dbs_(KeyedDatabases::Schema::Latest) {
    dbs_.exec(false, "INSERT INTO students (id, name) VALUES ('s1', 'Ada'), ('s2', 'Zoë');");
    place_snapshot_to_export(dbs_, data_home_.path());
    std::ofstream(out_ / "held.db", std::ios::binary) << "the previous backup";
  }

  IoPorts io() {
    const std::string base = data_home_.path().string();
    return IoPorts{fs::real_fs(), clock::system_clock(), [base](std::string_view name) -> std::optional<std::string> {
                     if (name == "XDG_DATA_HOME") return base;
                     return std::nullopt;
                   }};
  }

  // In a forked child: starts `copy` on a thread of its own, waits until its re-key holds in the
  // engine, runs the end's clean-up and ends the process at once with 0, or with the step that
  // went wrong on standard error.
  [[noreturn]] static void cut_at_the_end(const std::function<void()>& copy, const stdfs::path& late_destination,
                                          const stdfs::path& source) {
    HeldEngineWrites held("held.db.", "-journal");
    std::thread(copy).detach();
    if (!held.wait_until_held()) {
      std::fputs("the copy never reached its re-key\n", stderr);
      std::_Exit(2);
    }
    // Neither the clean-up nor a copy asked after it waits for the copy held in its re-key.
    std::size_t cut = 0;
    if (!ends_within(kCleanUpBound, [&cut] { cut = backup::remove_cut_copies(); })) {
      std::fputs("the end's clean-up waited for the copy held in its re-key\n", stderr);
      std::_Exit(5);
    }
    if (cut != 1) {
      std::fprintf(stderr, "the end found %zu copies being written\n", cut);
      std::_Exit(3);
    }
    // A copy that starts once the end has run makes nothing.
    std::expected<void, std::string> late;
    if (!ends_within(kCleanUpBound, [&] {
          late = backup::write_passphrase_copy(source, late_destination, db::SecretText(kCutPassphrase),
                                               source.parent_path() / ".records");
        })) {
      std::fputs("a copy started after the end waited for the copy held in its re-key\n", stderr);
      std::_Exit(6);
    }
    if (late || late.error() != backup::kCopyStopped) {
      std::fputs("a copy started after the end was not refused\n", stderr);
      std::_Exit(4);
    }
    std::_Exit(0);  // the held copy's thread still runs, as at the bounded end
  }

  // In a forked child: a backup held in its re-key, then the bounded end, whose removal of the
  // cut copy hangs in the file system as on a destination that went away. The process must still
  // end, with the end's code.
  [[noreturn]] static void end_while_its_removal_hangs(const stdfs::path& source, const stdfs::path& destination,
                                                       const stdfs::path& records) {
    ::alarm(20);  // an end held by its removal would otherwise hold this child for ever
    app_exit::set_last_step(+[] { (void)backup::remove_cut_copies(); });
    static fs::FaultyFs hanging;  // lives as long as the process
    hanging.inject({.op = fs::FsOp::RemoveAt, .path_pattern = "*.tmp*", .error_number = 0, .hold = true});
    HeldEngineWrites held("held.db.", "-journal");
    std::thread([=] {
      (void)backup::write_passphrase_copy(source, destination, db::SecretText(kCutPassphrase), records, hanging);
    }).detach();
    if (!held.wait_until_held()) {
      std::fputs("the copy never reached its re-key\n", stderr);
      std::_Exit(2);
    }
    app_exit::end_now(app_exit::EndChoice{6, false}, nullptr);
  }

  KeyedDatabases dbs_;
  TempDir data_home_;
  TempDir out_;
};

TEST_F(CutCopiesTest, ACopyCutInItsReKeyLeavesNothingBesideTheUsersFile) {
  const stdfs::path destination = out_ / "held.db";
  struct Case {
    const char* command;
    std::function<void()> copy;
  };
  // Each runs the command as the front end asks it, in the child (where the harness's threads
  // live), and waits there for an answer that the end cuts off.
  const auto through_the_command = [&](const char* command, shell::Json args) {
    return [this, command, args] {
      CommandHarness harness(backup::backup_commands(io()), dbs_.state());
      (void)harness.call(command, args);
    };
  };
  const std::vector<Case> cases = {
      {"backup_database",
       through_the_command("backup_database", {{"path", destination.string()}, {"passphrase", kCutPassphrase}})},
      {"export_snapshot",
       through_the_command("export_snapshot", {{"fileName", kSnapshotToExport},
                                               {"destPath", destination.string()},
                                               {"passphrase", kCutPassphrase}})},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(cut_at_the_end(c.copy, out_ / "late.db", dbs_.main_path()), ::testing::ExitedWithCode(0), "")
        << c.command;
    EXPECT_THAT(testing::sorted_file_names(out_.path()), ElementsAre("held.db")) << c.command;
    EXPECT_EQ(cut_file_text(destination), "the previous backup") << c.command;
  }
}

}  // namespace
}  // namespace palisor::testing

namespace palisor::testing {
namespace {

TEST_F(CutCopiesTest, AnEndWhoseRemovalHangsStillEndsAndKeepsTheRecordForTheNextStart) {
  const stdfs::path records = data_home_ / "unfinished-copies";
  EXPECT_EXIT(end_while_its_removal_hangs(dbs_.main_path(), out_ / "held.db", records), ::testing::ExitedWithCode(6), "");
  EXPECT_EQ(testing::sorted_file_names(records).size(), 1u);
  EXPECT_GT(testing::sorted_file_names(out_.path()).size(), 1u) << "the end's removal did not hang";
  const backup::CopySweep sweep = backup::sweep_copy_records(fs::real_fs(), records);
  EXPECT_EQ(sweep.removed, 1u);
  EXPECT_THAT(testing::sorted_file_names(out_.path()), ElementsAre("held.db"));
  EXPECT_EQ(cut_file_text(out_ / "held.db"), "the previous backup");
  EXPECT_TRUE(testing::sorted_file_names(records).empty());
}

}  // namespace
}  // namespace palisor::testing

namespace palisor::testing {
namespace {

constexpr const char* kFirstCut = "backup.db.4120.0.0123456789abcdef.tmp";
constexpr const char* kSecondCut = "export.db.4120.1.fedcba9876543210.tmp";

// In a forked child: two copies have made their files and journals, then the `nth` allocation from
// the end's clean-up on fails. Exits 0 when the clean-up removed all four files all the same, 1 when
// it made fewer than `nth` allocations (nothing failed), else with the step that went wrong.
[[noreturn]] void end_with_a_failed_allocation(std::uint64_t nth, const stdfs::path& first, const stdfs::path& second) {
  ::alarm(20);  // a clean-up that waited for ever would otherwise hold this child
  static auto first_folder = fs::DestinationFolder::open(fs::real_fs(), first);
  static auto second_folder = fs::DestinationFolder::open(fs::real_fs(), second);
  if (!first_folder || !second_folder) std::_Exit(2);
  // Names of a copy's length (no short text kept without an allocation), each with a journal.
  static auto first_copy = backup::create_recorded_copy(*first_folder, kFirstCut);
  static auto second_copy = backup::create_recorded_copy(*second_folder, kSecondCut);
  if (first_copy.outcome != backup::RecordedCreation::Created ||
      second_copy.outcome != backup::RecordedCreation::Created) {
    std::_Exit(3);
  }
  std::ofstream(first / (std::string(kFirstCut) + "-journal")) << "journal";
  std::ofstream(second / (std::string(kSecondCut) + "-journal")) << "journal";
  // On a thread of its own, as the end runs it: what escapes it ends the process.
  std::size_t found = 0;
  bool failed = false;
  std::thread([&] {
    fail_allocation(nth);
    found = backup::remove_cut_copies();
    failed = allocation_failed();
    fail_allocation(0);
  }).join();
  if (found != 2) std::_Exit(4);
  if (!stdfs::is_empty(first) || !stdfs::is_empty(second)) std::_Exit(5);
  std::_Exit(failed ? 0 : 1);
}

TEST(CutCopiesAllocationTest, AnAllocationThatFailsAnywhereInTheEndsCleanUpStillRemovesEveryCopy) {
  TempDir out;
  std::uint64_t nth = 1;
  for (;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " of the clean-up fails");
    const stdfs::path first = out / std::to_string(nth) / "first";
    const stdfs::path second = out / std::to_string(nth) / "second";
    stdfs::create_directories(first);
    stdfs::create_directories(second);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) end_with_a_failed_allocation(nth, first, second);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the clean-up ended the process by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 1) break;  // past the clean-up's last allocation
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's step that went wrong";
    ASSERT_LT(nth, 500u) << "the clean-up never ran out of allocations to fail";
  }
  EXPECT_GT(nth, 3u) << "the clean-up made too few allocations for the injection to reach its list and threads";
}

}  // namespace
}  // namespace palisor::testing
