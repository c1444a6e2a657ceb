// Deleting a base model against the stand-in and a real models folder: what goes and what stays,
// the refusals that touch nothing, the wait for the generation permit holding no thread, the stop
// before the kill with no crash report, failures that keep the rest, and the 5-second bound of the
// exit wait.
#include "capture_sink.hpp"
#include "models/adapter_registry.hpp"
#include "models/download_state.hpp"
#include "models/model_catalogue.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "sidecar/generation_admission.hpp"
#include "sidecar/model_removal.hpp"
#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar_world.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::SidecarWorld;

const std::vector<std::string> k4bComposites = {"palisor-tuned:qwen3.5-4b-fba-v1", "palisor-tuned:qwen3.5-4b-narrative-v3",
                                                "palisor-tuned:qwen3.5-4b-narrative-v2"};
const std::vector<std::string> k9bComposites = {"palisor-tuned:qwen3.5-9b-fba-v1", "palisor-tuned:qwen3.5-9b-narrative-v2"};

// A data folder of its own with a models folder holding the 4B base, its partial files, the
// adapter folders of every shipped composite with the files a download puts there, and one pack
// folder.
class ModelsFolder {
 public:
  explicit ModelsFolder(fs::FsOps& files = fs::real_fs()) : io{.fs = files} {
    const std::string base = temp_.path().string();
    io.env = [base](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return base;
      return std::nullopt;
    };
  }
  stdfs::path models() const { return temp_ / "com.palisor.app" / "models"; }
  stdfs::path adapter_folder(const std::string& composite) const {
    return models() / "adapters" / models::folder_name_of(composite);
  }
  // Where the download puts the composite's adapter file.
  stdfs::path adapter_file(const std::string& composite) const {
    const auto adapters = models::registry_adapters();
    const models::AdapterDef* adapter =
        models::find_adapter_in(adapters, *models::find_catalogue_model(composite)->adapter);
    return adapter_folder(composite) / std::string(models::url_file_name(adapter->gguf->artifact.url));
  }
  stdfs::path model_file() const { return models() / *models::find_catalogue_model("qwen3.5:4b")->gguf_file; }
  void put(const stdfs::path& path) const {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  void fill() const {
    put(model_file());
    put(stdfs::path(model_file()).replace_extension("gguf.part"));
    put(stdfs::path(model_file()).replace_extension("gguf.part.json"));
    for (const auto& name : k4bComposites) put(adapter_file(name));
    put(adapter_file(k4bComposites[0]).string() + ".download");  // a download of it cut short
    for (const auto& name : k9bComposites) put(adapter_file(name));
    put(pack_file());
  }
  stdfs::path pack_file() const { return models() / "adapters" / "palisor-policy-pack-qwen3.5-4b-fba-v1" / "pack.json"; }

  IoPorts io;

 private:
  testing::TempDir temp_;
};

// The killed child was reaped by the stop, so its id is free.
bool ended(pid_t pid) { return ::kill(pid, 0) != 0; }

bool has_state_event(const testing::FakeShell& shell, std::string_view message) {
  for (const auto& event : shell.events()) {
    if (event.name == "sidecar-state-change" && event.payload["message"] == message &&
        event.payload["state"] == "stopped") {
      return true;
    }
  }
  return false;
}

// The kill of the removal, seeing whether the stop was announced before it.
const testing::FakeShell* g_shell = nullptr;
std::atomic<bool> g_announced_before_kill{false};
bool kill_noting_announcement(process::LongLivedChild& child) {
  g_announced_before_kill = g_shell != nullptr && has_state_event(*g_shell, kStoppedForRemoval);
  return child.kill();
}
bool kill_nothing(process::LongLivedChild&) { return false; }

// The test's fetch state, lent to a deletion: the test outlives the deletion's answer.
std::shared_ptr<models::AdapterFetchState> borrowed(models::AdapterFetchState& fetch) {
  return std::shared_ptr<models::AdapterFetchState>(std::shared_ptr<void>(), &fetch);
}

// delete_model_in_turn, as the command asks it, waited for (bounded).
std::expected<void, std::string> answer_of_deletion(SidecarWorld& world, models::AdapterFetchState& fetch,
                                                    std::string_view name, const IoPorts& io) {
  return testing::answer_of<void>([&](testing::Answered<void> done) {
    delete_model_in_turn(world.shared_state(), borrowed(fetch), world.app(), std::string(name), io, std::move(done));
  });
}

void start_stand_in(SidecarWorld& world) {
  SidecarWorld::script("hello\nlinger\nserve");
  ASSERT_TRUE(world.start());
}

TEST(DeleteModel, RemovesTheBaseItsPartialFilesAndTheAdapterFoldersOfItsCompositesOnly) {
  SidecarWorld world;
  ModelsFolder folder;
  folder.fill();
  start_stand_in(world);
  const auto pid = static_cast<pid_t>(world.state().pid.load());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(stdfs::exists(*sidecar_pid_path(world.state())));
  g_shell = &world.shell();
  world.state().settings.removal_kill = kill_noting_announcement;
  models::AdapterFetchState fetch;

  EXPECT_TRUE(answer_of_deletion(world, fetch, "qwen3.5:4b", folder.io));
  EXPECT_TRUE(g_announced_before_kill.load());
  EXPECT_FALSE(stdfs::exists(folder.model_file()));
  EXPECT_FALSE(stdfs::exists(stdfs::path(folder.model_file()).replace_extension("gguf.part")));
  EXPECT_FALSE(stdfs::exists(stdfs::path(folder.model_file()).replace_extension("gguf.part.json")));
  for (const auto& name : k4bComposites) EXPECT_FALSE(stdfs::exists(folder.adapter_folder(name))) << name;
  for (const auto& name : k9bComposites) EXPECT_TRUE(stdfs::exists(folder.adapter_file(name))) << name;
  EXPECT_TRUE(stdfs::exists(folder.pack_file()));

  EXPECT_EQ(world.run_state(), SidecarRunState::Stopped);
  EXPECT_EQ(world.state().pid.load(), 0u);
  EXPECT_FALSE(stdfs::exists(*sidecar_pid_path(world.state())));
  {
    std::lock_guard lock(world.state().process_mutex);
    EXPECT_FALSE(world.state().process.child || world.state().process.stdin || world.state().process.reply_receiver);
  }
  EXPECT_TRUE(ended(pid));
  EXPECT_EQ(serialize_sidecar_request(world.state(), ShutdownRequest{}), std::unexpected(std::string(kNotRunning)));
  // The reader of the killed child ends quietly once the runtime has run it to its end.
  world.app().runtime().shutdown();
  EXPECT_TRUE(world.events("sidecar-crash-report").empty());
  // The generation permit and the fetch lock are free again.
  EXPECT_TRUE(try_generation_permit(world.state()));
  EXPECT_TRUE(fetch.fetch_lock->try_acquire());
  g_shell = nullptr;
}

TEST(DeleteModel, AModelThatIsNotInstalledStillStopsTheProgramAndRemovesItsAdapters) {
  SidecarWorld world;
  ModelsFolder folder;
  folder.put(folder.adapter_file(k4bComposites[1]));
  models::AdapterFetchState fetch;
  EXPECT_TRUE(answer_of_deletion(world, fetch, "qwen3.5:4b", folder.io));
  EXPECT_TRUE(has_state_event(world.shell(), kStoppedForRemoval));
  EXPECT_FALSE(stdfs::exists(folder.adapter_folder(k4bComposites[1])));
  EXPECT_TRUE(stdfs::exists(folder.models() / "adapters"));
}

TEST(DeleteModel, RefusalsTouchNothingAndLeaveTheProgramRunning) {
  struct Case {
    const char* name;
    bool hold_fetch;
    std::string text;
  };
  const Case cases[] = {
      {"nope:1b", false, "Unknown model: nope:1b"},
      {"palisor-tuned:qwen3.5-4b-fba-v1", false,
       "palisor-tuned:qwen3.5-4b-fba-v1 is an adapter; delete its base model to remove it"},
      {"qwen3.5:4b", true, std::string(kDownloadInProgress)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarWorld world;
    ModelsFolder folder;
    folder.fill();
    start_stand_in(world);
    models::AdapterFetchState fetch;
    std::optional<TurnQueue::Permit> held;
    if (c.hold_fetch) held.emplace(*fetch.fetch_lock->try_acquire());
    EXPECT_EQ(answer_of_deletion(world, fetch, c.name, folder.io), std::unexpected(c.text));
    EXPECT_TRUE(stdfs::exists(folder.model_file()));
    EXPECT_TRUE(stdfs::exists(folder.adapter_folder(k4bComposites[0])));
    EXPECT_EQ(world.run_state(), SidecarRunState::Running);
    EXPECT_NE(world.state().pid.load(), 0u);
    EXPECT_FALSE(has_state_event(world.shell(), kStoppedForRemoval));
    EXPECT_TRUE(try_generation_permit(world.state())) << "the permit was given back";
  }
}

// The answers of deletions asked with delete_model_in_turn, in the order they came.
struct DeletionAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::expected<void, std::string>> got;

  DeletionDone slot() {
    return [this](std::expected<void, std::string> answer) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(answer));
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return got.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

// Waits (bounded) until `count` callers wait for the generation permit.
bool wait_until_queued(SidecarProcessState& state, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (state.generation_lock->waiting() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The deletion waits in the permit's queue, deleting nothing, until the generation gives the
// permit back.
TEST(DeleteModel, WaitsWhileAGenerationHoldsThePermit) {
  SidecarWorld world;
  ModelsFolder folder;
  folder.fill();
  auto fetch = std::make_shared<models::AdapterFetchState>();
  auto generation = try_generation_permit(world.state());
  ASSERT_TRUE(generation);
  DeletionAnswers answers;
  delete_model_in_turn(world.shared_state(), fetch, world.app(), "qwen3.5:4b", folder.io, answers.slot());
  EXPECT_TRUE(wait_until_queued(world.state(), 1)) << "the deletion never queued for the permit";
  EXPECT_EQ(answers.count(), 0u) << "the deletion ended while a generation held the permit";
  EXPECT_TRUE(stdfs::exists(folder.model_file()));
  generation.reset();
  ASSERT_TRUE(answers.wait_for(1)) << "the deletion did not go on once the permit was back";
  EXPECT_TRUE(answers.got[0]);
  EXPECT_FALSE(stdfs::exists(folder.model_file()));
}

// More deletions than the blocking pool has threads wait behind a running generation: none holds
// a thread meanwhile (another blocking job runs at once), and each is answered once it ends, the
// first deleting the files and the rest finding nothing left.
TEST(DeleteModel, DeletionsBehindAGenerationHoldNoThreadAndAllAnswerWhenItEnds) {
  constexpr std::size_t kBlockingThreads = 2;
  constexpr std::size_t kDeletions = kBlockingThreads + 1;
  SidecarWorld world(SidecarWorld::ClockKind::System,
                     RuntimeOptions{.worker_threads = 1, .blocking_threads = kBlockingThreads});
  ModelsFolder folder;
  folder.fill();
  auto fetch = std::make_shared<models::AdapterFetchState>();
  auto generation = try_generation_permit(world.state());
  ASSERT_TRUE(generation);
  DeletionAnswers answers;
  for (std::size_t i = 0; i < kDeletions; ++i) {
    delete_model_in_turn(world.shared_state(), fetch, world.app(), "qwen3.5:4b", folder.io, answers.slot());
  }
  EXPECT_TRUE(wait_until_queued(world.state(), kDeletions)) << "the deletions were not all queued for the permit";

  EXPECT_TRUE(world.blocking_job_runs())
      << "another blocking job did not run while the deletions waited for the permit";
  EXPECT_EQ(answers.count(), 0u) << "a deletion answered while the generation held the permit";
  EXPECT_TRUE(stdfs::exists(folder.model_file()));

  generation.reset();
  ASSERT_TRUE(answers.wait_for(kDeletions)) << "the deletions were not all answered once the generation ended";
  for (const auto& answer : answers.got) EXPECT_TRUE(answer) << answer.error();
  EXPECT_FALSE(stdfs::exists(folder.model_file()));
  for (const auto& name : k4bComposites) EXPECT_FALSE(stdfs::exists(folder.adapter_folder(name))) << name;
  EXPECT_TRUE(try_generation_permit(world.state())) << "the permit was given back";
}

// A download of the model claims its file until its last checkpoint is written (after its answer,
// when it was cancelled). The deletion waits a second of the clock for that: a cancelled download
// that lets go within it is deleted with its files; one still running (its ticker may write the
// checkpoint any moment) is refused and leaves everything, the inference program included, so no
// checkpoint outlives its partial file. The wait holds no thread of the blocking pool, which the
// download's last checkpoint is written on.
TEST(DeleteModel, WaitsASecondForADownloadOfTheModelAndRefusesOneStillRunning) {
  struct Case {
    std::string name;
    bool lets_go;  // within the wait
  };
  for (const Case& c : {Case{"a cancelled download writing its last checkpoint", true},
                        Case{"a download still running", false}}) {
    SCOPED_TRACE(c.name);
    SidecarWorld world(SidecarWorld::ClockKind::Manual, RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    ModelsFolder folder;
    folder.fill();
    const stdfs::path partial = stdfs::path(folder.model_file()).replace_extension("gguf.part");
    const stdfs::path checkpoint = stdfs::path(folder.model_file()).replace_extension("gguf.part.json");
    auto downloads = std::make_shared<models::DownloadState>();
    world.app().state().manage(downloads);
    models::AdapterFetchState fetch;
    auto download = std::make_shared<std::optional<models::FileClaims::Claim>>(
        downloads->file_claims->try_claim(folder.model_file().filename().string()));
    ASSERT_TRUE(*download);
    DeletionAnswers answers;
    delete_model_in_turn(world.shared_state(), borrowed(fetch), world.app(), "qwen3.5:4b", folder.io, answers.slot());
    // A cancelled download lets go half-way through the wait.
    const clock::Duration last_try = c.lets_go ? kDownloadEndWait / 2 : kDownloadEndWait;
    for (clock::Duration waited{}; waited < last_try; waited += kDownloadEndPoll) {
      world.manual_clock().wait_for_timers(1);  // the deletion's next try waits on the timer
      if (waited == clock::Duration{}) {
        EXPECT_TRUE(world.blocking_job_runs())
            << "the deletion held the blocking pool's one thread while it waited for the download";
      }
      EXPECT_EQ(answers.count(), 0u) << "answered before the download let go or the wait ended";
      EXPECT_TRUE(stdfs::exists(folder.model_file()));
      if (c.lets_go && waited + kDownloadEndPoll == last_try) download->reset();
      world.manual_clock().advance(kDownloadEndPoll);
    }
    ASSERT_TRUE(answers.wait_for(1));
    const auto deleted = answers.got[0];
    if (c.lets_go) {
      EXPECT_TRUE(deleted) << deleted.error();
      EXPECT_FALSE(stdfs::exists(partial));
      EXPECT_FALSE(stdfs::exists(checkpoint));
      EXPECT_FALSE(stdfs::exists(folder.model_file()));
      EXPECT_TRUE(has_state_event(world.shell(), kStoppedForRemoval));
    } else {
      EXPECT_EQ(deleted, std::unexpected(std::string(kModelDownloadRunning)));
      EXPECT_TRUE(stdfs::exists(partial));
      EXPECT_TRUE(stdfs::exists(checkpoint));
      EXPECT_TRUE(stdfs::exists(folder.model_file()));
      for (const auto& name : k4bComposites) EXPECT_TRUE(stdfs::exists(folder.adapter_folder(name))) << name;
      EXPECT_FALSE(has_state_event(world.shell(), kStoppedForRemoval));
      EXPECT_TRUE(try_generation_permit(world.state())) << "the permit was given back";
      EXPECT_TRUE(fetch.fetch_lock->try_acquire()) << "the fetch lock was given back";
    }
  }
}

TEST(DeleteModel, AFailureKeepsWhatItDidNotReach) {
  {
    SCOPED_TRACE("the model file");
    fs::FaultyFs faulty;
    ModelsFolder folder(faulty);
    folder.fill();
    faulty.inject({fs::FsOp::RemoveAt, "*/" + folder.model_file().filename().string(), EIO});
    SidecarWorld world;
    models::AdapterFetchState fetch;
    EXPECT_EQ(answer_of_deletion(world, fetch, "qwen3.5:4b", folder.io),
              std::unexpected(std::string("Failed to delete model: Input/output error (os error 5)")));
    EXPECT_TRUE(has_state_event(world.shell(), kStoppedForRemoval)) << "stopped before the files";
    EXPECT_TRUE(stdfs::exists(stdfs::path(folder.model_file()).replace_extension("gguf.part")));
    EXPECT_TRUE(stdfs::exists(stdfs::path(folder.model_file()).replace_extension("gguf.part.json")));
    for (const auto& name : k4bComposites) EXPECT_TRUE(stdfs::exists(folder.adapter_folder(name))) << name;
    EXPECT_TRUE(try_generation_permit(world.state()));
  }
  {
    SCOPED_TRACE("the second adapter folder");
    fs::FaultyFs faulty;
    ModelsFolder folder(faulty);
    folder.fill();
    faulty.inject({fs::FsOp::RemoveFolderAt, "*/" + models::folder_name_of(k4bComposites[1]), EBUSY});
    SidecarWorld world;
    models::AdapterFetchState fetch;
    EXPECT_EQ(answer_of_deletion(world, fetch, "qwen3.5:4b", folder.io),
              std::unexpected(std::string("Failed to delete adapter: Device or resource busy (os error 16)")));
    EXPECT_FALSE(stdfs::exists(folder.model_file()));
    EXPECT_FALSE(stdfs::exists(folder.adapter_folder(k4bComposites[0])));
    EXPECT_TRUE(stdfs::exists(folder.adapter_file(k4bComposites[2])));
  }
}

// Only what a download writes goes: what stands in place of a model's file or inside an adapter
// folder is left whole with a Warn line, and the deletion answers as for a failure at that step
// (the model file's and an adapter folder's stop it, keeping what comes later; the partial file's
// is passed over).
TEST(DeleteModel, WhatADownloadDidNotWriteIsLeftWithAWarnLineAndTheDeletionSaysSo) {
  struct Case {
    const char* what;
    std::function<stdfs::path(const ModelsFolder& folder, const stdfs::path& documents)> make;  // answers the place
    std::string answer;  // "{}" standing for the place; empty for a deletion that succeeds
  };
  const std::vector<Case> cases = {
      {"a link in place of an adapter folder",
       [](const ModelsFolder& folder, const stdfs::path& documents) {
         stdfs::remove_all(folder.adapter_folder(k4bComposites[0]));
         stdfs::create_directory_symlink(documents, folder.adapter_folder(k4bComposites[0]));
         return folder.adapter_folder(k4bComposites[0]);
       },
       "Failed to delete adapter: {0} is a symbolic link, not a folder of the program's own: it is left where it is"},
      {"a user's file inside an adapter folder",
       [](const ModelsFolder& folder, const stdfs::path&) {
         folder.put(folder.adapter_folder(k4bComposites[1]) / "notes.txt");
         return folder.adapter_folder(k4bComposites[1]);
       },
       "Failed to delete adapter: {0} holds a file of 1 bytes named notes.txt, which the program does not put there: "
       "{0} and what it holds are left where they are"},
      {"a folder inside an adapter folder",
       [](const ModelsFolder& folder, const stdfs::path&) {
         folder.put(folder.adapter_folder(k4bComposites[2]) / "nested" / "adapter.gguf");
         return folder.adapter_folder(k4bComposites[2]);
       },
       "Failed to delete adapter: {0} holds a folder named nested, which the program does not put there: {0} and what "
       "it holds are left where they are"},
      {"a link in place of the model file",
       [](const ModelsFolder& folder, const stdfs::path& documents) {
         stdfs::remove(folder.model_file());
         stdfs::create_symlink(documents / "notes.txt", folder.model_file());
         return folder.model_file();
       },
       "Failed to delete model: {0} is a symbolic link, not a file of the program's own: it is left where it is"},
      {"a link in place of the partial file",
       [](const ModelsFolder& folder, const stdfs::path& documents) {
         const stdfs::path partial = stdfs::path(folder.model_file()).replace_extension("gguf.part");
         stdfs::remove(partial);
         stdfs::create_symlink(documents / "notes.txt", partial);
         return partial;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SidecarWorld world;
    ModelsFolder folder;
    folder.fill();
    testing::TempDir documents;
    folder.put(documents / "notes.txt");
    const stdfs::path place = c.make(folder, documents.path());
    const bool link = stdfs::is_symlink(place);
    const stdfs::path target = link ? stdfs::read_symlink(place) : stdfs::path();
    const auto held = link ? std::vector<std::string>{} : testing::sorted_file_names(place);
    testing::ScopedCapture capture;
    models::AdapterFetchState fetch;

    const auto answer = answer_of_deletion(world, fetch, "qwen3.5:4b", folder.io);

    if (c.answer.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      EXPECT_EQ(answer, std::unexpected(fmt::format(fmt::runtime(c.answer), place.string())));
    }
    EXPECT_EQ(testing::read_file_text(documents / "notes.txt"), "x") << "the user's file was touched";
    if (link) {
      ASSERT_TRUE(stdfs::is_symlink(place)) << "the link went";
      EXPECT_EQ(stdfs::read_symlink(place), target);
    } else {
      EXPECT_EQ(testing::sorted_file_names(place), held) << "the folder was not left whole";
    }
    EXPECT_THAT(capture.sink().messages(logging::Level::Warn, std::string(kSidecarManagerTarget)),
                ::testing::Contains(::testing::HasSubstr(place.string() + " ")));
    EXPECT_EQ(stdfs::exists(folder.adapter_file(k4bComposites[2])), !c.answer.empty()) << "what comes later";
  }
}

TEST(StopForModelRemoval, AChildThatDoesNotEndIsWaitedForFiveSecondsThenAWarning) {
  testing::ScopedCapture capture;
  SidecarWorld world(SidecarWorld::ClockKind::Manual);
  start_stand_in(world);
  const auto pid = static_cast<pid_t>(world.state().pid.load());
  world.state().settings.removal_kill = kill_nothing;
  clock::ManualClock& clock = world.manual_clock();
  const std::size_t timers = clock.pending_timers();
  auto stop = std::async(std::launch::async, [&] { stop_sidecar_for_model_removal(world.state(), world.app()); });
  clock.wait_for_timers(timers + 1);
  clock.advance(4999ms);
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(capture.sink().messages(logging::Level::Warn, kSidecarManagerTarget).empty());
  clock.advance(1ms);
  stop.get();
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kSidecarManagerTarget),
            (std::vector<std::string>{"[sidecar] did not exit within 5s of stop; removing its files may fail"}));
  EXPECT_EQ(world.state().pid.load(), 0u);
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace palisor::sidecar
