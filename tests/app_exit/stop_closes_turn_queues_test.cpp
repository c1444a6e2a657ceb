// The program's stop (Runtime::request_stop) closes the turn queues of every area through one
// call: the waiters of the backup turns, of the model download's lock and of the voice program's
// response fence, queued behind a holder, are answered on the stopping thread with their areas'
// texts, and a call asked after the stop, of a queue made after it, is answered at once.
#include "core/app_handle.hpp"
#include "db/state.hpp"
#include "fake_shell.hpp"
#include "models/download_state.hpp"
#include "models/download_wait.hpp"
#include "models/model_catalogue.hpp"
#include "models/model_download.hpp"
#include "pipe_threads.hpp"
#include "platform/clock/manual_clock.hpp"
#include "snapshots/backup_turns.hpp"
#include "snapshots/creation.hpp"
#include "voice/response_fence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

// One call of each area's queue; each notes its answer in `answers`.
struct AreaCalls {
  AppHandle app;
  std::vector<std::string> answers;

  void backup(const db::DbState& state) {
    snapshots::take_backup_turn(state, snapshots::BackupTurn{
                                           .app = app,
                                           .pool = Pool::Worker,
                                           .label = "a backup in its turn",
                                           .run = [this] { answers.emplace_back("backup ran"); },
                                           .stopped = [this] { answers.emplace_back(snapshots::kSnapshotStopped); },
                                       });
  }
  void download(const std::shared_ptr<models::DownloadState>& state) {
    models::queue_model_download(models::DownloadEnv{app, IoPorts{}, models::program_catalogue(), {}}, "a model",
                                 state, [this](std::expected<void, std::string> answer) {
                                   answers.push_back(answer ? "download ran" : answer.error());
                                 });
  }
  void fence_wait(voice::ResponseFence& fence) {
    fence.enter(
        app.runtime(), app.runtime().clock().now_steady() + 60s,
        [this](voice::ResponseFence::Hold) { answers.emplace_back("exchange ran"); },
        [this](voice::FenceRefusal why) { answers.push_back(voice::fence_refusal_text(why)); });
  }
};

TEST(ProgramStop, ClosesTheTurnQueuesOfEveryAreaAndRefusesTheirLaterCalls) {
  clock::ManualClock clock;
  auto runtime = std::make_shared<Runtime>(clock);
  AreaCalls calls{AppHandle(std::make_shared<StateRegistry>(), std::make_shared<testing::FakeShell>(), runtime,
                            std::make_shared<const config::AppContext>()),
                  {}};
  const std::vector<std::string> refused = {std::string(snapshots::kSnapshotStopped),
                                            std::string(models::kDownloadCancelled),
                                            std::string(voice::kProgramEnded)};

  // Each queue held, with one call waiting behind its holder.
  auto database = std::make_shared<db::DbState>("main.db", db::Connection{}, db::Connection{});
  auto downloads = std::make_shared<models::DownloadState>();
  voice::ResponseFence fence;
  auto backup_holder = database->backup_turns()->try_acquire();
  auto download_holder = downloads->download_lock->try_acquire();
  ASSERT_TRUE(backup_holder && download_holder);
  std::promise<void> fence_entered;
  std::promise<void> fence_let_go;
  fence.enter(
      *runtime, clock.now_steady() + 60s,
      [&](voice::ResponseFence::Hold) {
        fence_entered.set_value();
        fence_let_go.get_future().wait();  // the exchange holds the fence until the test lets it go
      },
      [](voice::FenceRefusal) {});
  fence_entered.get_future().wait();
  calls.backup(*database);
  calls.download(downloads);
  calls.fence_wait(fence);
  EXPECT_EQ(database->backup_turns()->waiting(), 1u);
  EXPECT_EQ(downloads->download_lock->waiting(), 1u);
  EXPECT_EQ(fence.waiting(), 1u);
  EXPECT_TRUE(calls.answers.empty());

  runtime->request_stop();
  // Answered on this thread while every holder still holds (the stop closes the queues in no set
  // order).
  EXPECT_THAT(calls.answers, UnorderedElementsAreArray(refused));
  EXPECT_EQ(database->backup_turns()->waiting() + downloads->download_lock->waiting() + fence.waiting(), 0u);

  // Queues made after the stop, free: their first calls are refused at once all the same.
  calls.answers.clear();
  auto later_database = std::make_shared<db::DbState>("later.db", db::Connection{}, db::Connection{});
  auto later_downloads = std::make_shared<models::DownloadState>();
  voice::ResponseFence later_fence;
  calls.backup(*later_database);
  calls.download(later_downloads);
  calls.fence_wait(later_fence);
  EXPECT_THAT(calls.answers, UnorderedElementsAreArray(refused));
  EXPECT_TRUE(later_database->backup_turns()->closed());

  fence_let_go.set_value();
  backup_holder.reset();
  download_holder.reset();
  runtime->shutdown();
  testing::expect_pipe_threads_ended();
}

}  // namespace
}  // namespace palisor
