// Calls that wait for the backup lock behind a running backup: passphrase backups and manual
// snapshots, more of them than each pool has threads, leave both pools free for other work, run
// in turn once the running one ends, and answer the program's stop at once while they wait.
#include "backup/commands.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "snapshots/creation.hpp"
#include "snapshots/snapshot_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "held_engine_writes.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Both the backup calls and the expected failures depend on the copy getting as far as its re-key,
// so this has to be a passphrase the command accepts.
constexpr const char* kTurnsPassphrase = "a passphrase long enough";
// A limit for faults, not a measure of speed: a wait that reaches it fails the test instead of
// hanging it.
constexpr auto kAnswerBound = std::chrono::seconds(30);

class BackupTurnsTest : public ::testing::Test {
 protected:
  // The pools are kept this small so that a few calls outnumber their threads. Raising kWorkers
  // also changes how many b<i>.db files the first test makes, and its expected list names them one
  // by one.
  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kBlockingThreads = 1;

  BackupTurnsTest()
      : dbs_(KeyedDatabases::Schema::Latest),
        registry_(std::make_shared<StateRegistry>()),
        shell_(std::make_shared<FakeShell>()),
        runtime_(std::make_shared<Runtime>(clock_, RuntimeOptions{kWorkers, kBlockingThreads})) {
    clock_.set_auto_advance(true);  // the snapshot's online copy pauses between its steps
    registry_->manage(dbs_.state());
    const std::string base = data_home_.path().string();
    // `base` is captured by value because the constructor's string is gone when the commands run
    // later. Any other variable reads as unset, so the real environment does not show through this
    // lookup.
    const IoPorts io{fs::real_fs(), clock_, [base](std::string_view name) -> std::optional<std::string> {
                       if (name == "XDG_DATA_HOME") return base;
                       return std::nullopt;
                     }};
    std::vector<command::CommandSpec> commands = backup::backup_commands(io);
    for (auto& spec : snapshots::snapshot_commands(io)) commands.push_back(std::move(spec));
    AppHandle app(registry_, shell_, runtime_, std::make_shared<const config::AppContext>());
    dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(commands)), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher_->handler();
    shell_->set_handlers(std::move(handlers));
  }
  // Runs before any member is destroyed, so jobs still ending find the dispatcher, databases and
  // folders in place.
  ~BackupTurnsTest() override { runtime_->shutdown(); }

  FakeShell::PendingCall backup(const std::string& name) {
    return shell_->call("backup_database", {{"path", (out_ / name).string()}, {"passphrase", kTurnsPassphrase}});
  }
  FakeShell::PendingCall snapshot() { return shell_->call("create_snapshot_now", shell::Json::object()); }

  // Whether a job on `pool` runs now, within the bound.
  bool pool_takes_a_job(Pool pool) {
    // Shared with the job, because after a timeout this function returns while the job may still
    // be queued; it then sets a promise that still exists.
    auto ran = std::make_shared<std::promise<void>>();
    auto job = [ran] { ran->set_value(); };
    const bool queued = pool == Pool::Blocking ? runtime_->spawn_blocking(job) : runtime_->spawn(job);
    // A refused job skips the wait, since its promise would never be set.
    return queued && ran->get_future().wait_for(kAnswerBound) == std::future_status::ready;
  }

  // A missing answer is recorded as a failure and replaced by a failed one, so the test goes on to
  // its remaining checks and its release.
  static shell::CallAnswer answer_of(const FakeShell::PendingCall& call, const std::string& what) {
    if (call.answer.wait_for(kAnswerBound) != std::future_status::ready) {
      ADD_FAILURE() << what << " was not answered";
      return shell::CallAnswer{false, "no answer"};
    }
    return call.wait();
  }

  KeyedDatabases dbs_;
  TempDir data_home_;
  TempDir out_;
  // Declared before runtime_, which is built with it and is destroyed first.
  clock::ManualClock clock_;
  std::shared_ptr<StateRegistry> registry_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(BackupTurnsTest, CallsWaitingForTheBackupLockHoldNoThreadAndRunInTurn) {
  // The dot after "first.db" limits the hold to that backup's temporary copy, so b0.db and the
  // others are not held.
  HeldEngineWrites held("first.db.", "-journal");
  const auto first = backup("first.db");
  // Without this wait a later call could take the lock first, and the checks below would not be
  // about waiting.
  ASSERT_TRUE(held.wait_until_held()) << "the first backup never reached its re-key";

  // One more of each than its pool has threads.
  std::vector<FakeShell::PendingCall> backups;
  // With two workers, i runs 0, 1, 2 and gives b0.db, b1.db and b2.db.
  for (std::size_t i = 0; i <= kWorkers; ++i) backups.push_back(backup("b" + std::to_string(i) + ".db"));
  std::vector<FakeShell::PendingCall> snapshots;
  for (std::size_t i = 0; i <= kBlockingThreads; ++i) snapshots.push_back(snapshot());

  // Must come before the release. The held backup and a single waiting one keeping a thread each
  // would already fill two workers.
  EXPECT_TRUE(pool_takes_a_job(Pool::Worker)) << "the waiting backups hold the worker pool";
  // The pool has one thread, so neither the held backup nor a waiting snapshot may sit on it.
  EXPECT_TRUE(pool_takes_a_job(Pool::Blocking)) << "the waiting snapshots hold the blocking pool";

  held.release();
  EXPECT_TRUE(answer_of(first, "the first backup").ok);
  for (const auto& call : backups) {
    const shell::CallAnswer answer = answer_of(call, "a waiting backup");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
  }
  for (const auto& call : snapshots) {
    const shell::CallAnswer answer = answer_of(call, "a waiting snapshot");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
  }
  // The exact list also shows that no temporary copy or journal is left.
  EXPECT_THAT(testing::sorted_file_names(out_.path()), ElementsAre("b0.db", "b1.db", "b2.db", "first.db"));
}

TEST_F(BackupTurnsTest, ACallWaitingForItsTurnAnswersTheProgramsStopAtOnce) {
  HeldEngineWrites held("first.db.", "-journal");
  const auto first = backup("first.db");
  ASSERT_TRUE(held.wait_until_held()) << "the first backup never reached its re-key";
  const auto waiting_backup = backup("second.db");
  const auto waiting_snapshot = snapshot();

  // The lock is still taken here, so the two answers below can come only from the stop, not from a
  // turn.
  runtime_->request_stop();
  // Answered while the running backup is still held in its re-key.
  EXPECT_EQ(answer_of(waiting_backup, "the waiting backup").value,
            "Failed to copy database: Palisor is closing, so the copy was not finished.");
  EXPECT_EQ(answer_of(waiting_snapshot, "the waiting snapshot").value, snapshots::kSnapshotStopped);

  // The running backup can answer only after this; it then finds the stop and fails instead of
  // finishing.
  held.release();
  const shell::CallAnswer answer = answer_of(first, "the running backup");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Failed to copy database: Palisor is closing, so the copy was not finished.");
  // Neither first.db nor second.db exists, and the cut copy was removed too.
  EXPECT_TRUE(testing::sorted_file_names(out_.path()).empty());
}

// A call asked for after the stop is refused at once as well.
TEST_F(BackupTurnsTest, ACallAfterTheStopIsAnsweredAtOnce) {
  // No backup runs in this test, so the refusals cannot be due to a taken lock.
  runtime_->request_stop();
  EXPECT_EQ(answer_of(snapshot(), "the snapshot").value, snapshots::kSnapshotStopped);
  EXPECT_THAT(answer_of(backup("late.db"), "the backup").value.get<std::string>(),
              StartsWith("Failed to copy database: Palisor is closing"));
  EXPECT_TRUE(testing::sorted_file_names(out_.path()).empty());
}

}  // namespace
}  // namespace palisor::testing
