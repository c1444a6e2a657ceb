// The set-up step's roads through a launch with real databases, the fake shell and the manual
// clock: a full start, another copy holding the lock, a lock that fails otherwise, an unresolved
// data folder, a refused marker or database (the recovery window keeps the lock), a recovery
// window or main window that cannot be opened; a start without either lock, which clears nothing of
// another copy's at its start or its end; and the recovery window's startup_failure command.
#include "startup/setup_app.hpp"

#include "app_exit/ending_copy.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "capture_sink.hpp"
#include "db/keychain.hpp"
#include "db/settings_commands.hpp"
#include "startup/commands.hpp"
#include "startup/finish_setup.hpp"
#include "startup/recovery_state.hpp"
#include "startup/recovery_window.hpp"
#include "startup/title_menus.hpp"
#include "startup_world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace palisor::startup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Kind = StartupFailure::Kind;

// Runs the set-up step against a world built for each test, then reads the result from outside:
// open window labels, registered states, files in the data folder, captured log lines and lock
// probes. A test prepares the world first (files, queued lock failures, changed configuration),
// calls set_up, and after that may send commands with call. The state a launch leaves behind lives
// in the world, so fresh_world in the middle of a test starts from nothing except the log capture,
// which carries on.
class SetupAppTest : public ::testing::Test {
 protected:
  SetupAppTest() { fresh_world(); }

  // Starts over with a new world (and a new dispatcher once one is needed).
  void fresh_world(const std::function<void(config::AppContext&)>& adjust = {}) {
    // The dispatcher is built over the old world's app, so it goes first. The next call then finds
    // it null and builds one over the new world; a dispatcher kept here would still answer from
    // the old app. The new world is complete before the assignment destroys the old one, so the
    // two exist together for a moment.
    dispatcher.reset();
    world_ = std::make_unique<testing::StartupWorld>(adjust);
  }
  testing::StartupWorld& world() { return *world_; }

  // Success does not mean that the main window opened: a start that ends in the recovery window,
  // or in the error box with exit code 1, also returns a value. Tests therefore check the window
  // labels or the recovery state after it.
  std::expected<void, std::string> set_up(bool resolvable = true) {
    return setup_app(world().app(), world().ports(resolvable));
  }

  // Whether another holder has the instance lock now (one try, no wait).
  bool instance_lock_held() {
    // The probe has its own clock, so it leaves the world's time alone, which some tests measure.
    // It works inside one process because two takers there still exclude each other. A lock it
    // does get is dropped with outcome on return, and any result other than HeldElsewhere, a
    // failure included, reads as not held.
    clock::ManualClock other;
    auto outcome = lock::take_file_lock(world().data_dir() / "instance.lock", other, lock::LockTries{1, 0s});
    return std::holds_alternative<lock::HeldElsewhere>(outcome);
  }
  // Whether another holder has the lock on the data folder itself now.
  bool folder_lock_held() {
    // The folder lock is separate from the lock on instance.lock, and a start may hold one without
    // the other: after a single ENOLCK the file probe answers false and this one true.
    clock::ManualClock other;
    auto outcome = lock::take_folder_lock(world().data_dir(), other, lock::LockTries{1, 0s});
    return std::holds_alternative<lock::HeldElsewhere>(outcome);
  }
  // Null when no recovery state is registered, which is how tests tell a normal start from a
  // refused one.
  std::shared_ptr<RecoveryState> recovery() { return world().registry().get<RecoveryState>(); }
  Kind recovery_kind() {
    // Neither a missing state nor a poisoned lock is checked here, so a test asserts recovery()
    // before asking for the kind. The kind is copied out while the lock is still held.
    auto held = recovery()->held().lock();
    return (*held)->failure.kind;
  }

  // A dispatcher over the start-up and settings commands, answering through the fake shell.
  shell::CallAnswer call(const std::string& command, const std::string& window,
                         shell::Json args = shell::Json::object()) {
    // Built on the first call and kept until fresh_world, so later calls in the same world share
    // one dispatcher and the shell's handlers are set once.
    if (!dispatcher) {
      auto commands = startup_commands();
      // The loop variable hides the window parameter inside this loop only; the label passed to
      // the shell below is still the caller's.
      for (auto& window : db::settings_commands()) commands.push_back(std::move(window));
      dispatcher =
          std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(commands)), world().app());
      shell::ShellHandlers handlers;
      handlers.invoke = dispatcher->handler();
      world().shell().set_handlers(std::move(handlers));
    }
    // Waits for the answer. Its value holds the result when ok is true and the error text
    // otherwise, which is why refusals are compared through value.
    return world().shell().call(command, std::move(args), window).wait();
  }

  testing::ScopedCapture capture;
  std::unique_ptr<Dispatcher> dispatcher;  // dropped before the world it refers to

 private:
  std::unique_ptr<testing::StartupWorld> world_;
};

TEST_F(SetupAppTest, AFullStartOpensTheMainWindowWithEverythingInPlace) {
  // Both files stand for an earlier run and must exist before set_up. The pending line has to
  // reach the log, marked as from an earlier launch, before its file goes; the recording is just
  // removed.
  testing::put_file(world().data_dir() / "launch-gate-pending.log", "relocation pending\n");
  testing::put_file(world().voice_temp() / "palisor_dictation_7.wav", "RIFF");

  ASSERT_TRUE(set_up());

  EXPECT_EQ(world().shell().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(world().registry().has<db::DbState>());
  EXPECT_FALSE(recovery());
  EXPECT_EQ(testing::file_text(world().data_dir() / "last-opened-by.json"), R"({"version":"1.0.4"})");
  EXPECT_TRUE(stdfs::exists(world().data_dir() / "palisor.db"));
  EXPECT_TRUE(stdfs::exists(world().data_dir() / "palisor_demo.db"));
  EXPECT_TRUE(instance_lock_held());  // kept by DbState
  EXPECT_FALSE(stdfs::exists(world().data_dir() / "launch-gate-pending.log"));
  EXPECT_FALSE(stdfs::exists(world().voice_temp() / "palisor_dictation_7.wav"));
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, "palisor_lib::launch_gate"),
            (std::vector<std::string>{"[launch-gate] (earlier launch) relocation pending"}));
  EXPECT_EQ(world().clock().pending_timers(), 1u);  // the automatic-backup ticker waits for its first beat
  EXPECT_TRUE(world().shell().message_boxes().empty());

  // The missing state is reported before the window label is looked at: this same call from main
  // gets the text about the recovery window once a RecoveryState is registered.
  EXPECT_EQ(call("startup_failure", "main").value,
            "state `RecoveryState` is not managed for command `startup_failure`");
}

TEST_F(SetupAppTest, AnotherCopyHoldingTheLockOpensTheRecoveryWindowAfterTenTries) {
  stdfs::create_directories(world().data_dir());
  auto other = lock::take_file_lock(world().data_dir() / "instance.lock", world().clock());
  ASSERT_TRUE(std::holds_alternative<lock::FileLock>(other));
  // An older version than the 1.0.4 a full start writes, so a start that went past the lock would
  // show in this file.
  testing::put_file(world().data_dir() / "last-opened-by.json", R"({"version":"1.0.3"})");
  // Read after the other copy has its lock, so the difference covers the waits of set_up alone.
  const auto start = world().clock().now_steady();

  ASSERT_TRUE(set_up());

  // Ten tries have nine gaps between them, and 2700 ms over nine gaps is 300 ms each. The manual
  // clock makes this exact and costs no real time.
  EXPECT_EQ(world().clock().now_steady() - start, 2700ms);
  EXPECT_EQ(world().shell().window_labels(), (std::vector<std::string>{"recovery"}));
  ASSERT_TRUE(recovery());
  EXPECT_EQ(recovery_kind(), Kind::AnotherInstance);
  EXPECT_FALSE(recovery()->restore_may_help);
  EXPECT_FALSE(world().registry().has<db::DbState>());
  EXPECT_EQ(testing::file_text(world().data_dir() / "last-opened-by.json"), R"({"version":"1.0.3"})");  // not read
  EXPECT_FALSE(stdfs::exists(world().data_dir() / "palisor.db"));
  EXPECT_EQ(world().clock().pending_timers(), 0u);  // no ticker
  EXPECT_THAT(capture.sink().messages(logging::Level::Error, "palisor_lib::startup"),
              ::testing::ElementsAre(::testing::StartsWith("startup failed (anotherInstance): Palisor is already running")));

  // The recovery page's command, and the data commands that need the database.
  const shell::CallAnswer record = call("startup_failure", "recovery");
  ASSERT_TRUE(record.ok);
  // The expected record comes from the same payload function, so this checks which failure and
  // which snapshots folder reach the page, not the wording of the record.
  EXPECT_EQ(write_json(record.value),
            write_json(startup_failure_payload(StartupFailure::another_instance(),
                                               (world().data_dir() / "snapshots").string())));
  EXPECT_EQ(call("startup_failure", "main").value, "Recovery commands are only available to the recovery window.");
  EXPECT_EQ(call("get_setting", "recovery", {{"key", "theme"}}).value,
            "state `DbState` is not managed for command `get_setting`");
}

TEST_F(SetupAppTest, RefusedDataKeepsTheLockInTheRecoveryWindowAndChangesNothing) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    Kind kind;
    bool restore_may_help;
  };
  // The first two cases replace the good marker written in the loop. The third leaves it in place,
  // so the start gets past the marker and stops at a database file for which the new world has no
  // key; of the three it is the one where a restore may help.
  const std::vector<Case> cases = {
      {"newer marker", "last-opened-by.json", R"({"version":"1.0.5"})", Kind::NewerData, false},
      {"unreadable marker", "last-opened-by.json", "[]", Kind::VersionMarker, false},
      {"database without its key", "palisor.db", std::string(4096, 'x'), Kind::Locked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world();
    testing::put_file(world().data_dir() / "last-opened-by.json", R"({"version":"1.0.4"})");
    testing::put_file(world().data_dir() / c.file, c.content);
    // Taken before the start, so a database, snapshot or temporary file that a refused start left
    // behind would show up as a difference.
    const auto before = testing::files_below(world().data_dir());

    ASSERT_TRUE(set_up());

    EXPECT_EQ(world().shell().window_labels(), (std::vector<std::string>{"recovery"}));
    ASSERT_TRUE(recovery());
    EXPECT_EQ(recovery_kind(), c.kind);
    EXPECT_EQ(recovery()->restore_may_help, c.restore_may_help);
    EXPECT_TRUE(instance_lock_held());  // kept by RecoveryState
    auto after = testing::files_below(world().data_dir());
    // The lock file is the one addition a refused start may make, so it is taken out before the
    // two lists are compared.
    std::erase_if(after, [](const testing::FileImage& image) { return image.relative == "instance.lock"; });
    EXPECT_EQ(after, before);
  }

  // The record follows the state's flag, which a failed restore lowers.
  recovery()->restore_may_help = false;
  // The world is still the last case's, whose state began with restore_may_help true; the false in
  // the record can therefore only come from the flag lowered above.
  const shell::CallAnswer record = call("startup_failure", "recovery");
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.value["kind"], "locked");
  EXPECT_EQ(record.value["restoreMayHelp"], false);
}

TEST_F(SetupAppTest, ALockThatFailsOtherwiseIsWarnedAboutAndTheStartGoesOnWithoutIt) {
  // One queued failure is used up by one lock. The lock file is tried first and fails, then the
  // folder lock succeeds; the next test queues two so that both fail.
  world().locks().fail(ENOLCK);
  ASSERT_TRUE(set_up());
  EXPECT_EQ(world().shell().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_FALSE(instance_lock_held());
  EXPECT_TRUE(folder_lock_held());  // the other lock is kept
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::startup"),
            (std::vector<std::string>{"could not take the single-instance lock (" +
                                      fs::FsError::from_errno(ENOLCK).message + "); starting anyway"}));
}

// Both locks fail otherwise: the start goes on, but another copy may be working on the folder, so
// neither the start nor the end clears what is that copy's.
TEST_F(SetupAppTest, AStartWithoutEitherLockClearsNothingAnotherCopyMayUse) {
  // Other tests here show that a start holding its locks clears a dictation recording, a marker
  // temporary with a 32-character suffix, a .sealing landing and a .restoring candidate. Those
  // surviving here is thus due to the missing locks, not to names the sweeps would pass over.
  const std::vector<stdfs::path> others = {world().voice_temp() / "palisor_dictation_8_0.wav",
                                           world().data_dir() / ("last-opened-by.tmp-" + std::string(32, 'a')),
                                           world().data_dir() / "instance-ending.json",
                                           world().data_dir() / "daily-20250301T093000Z.db.4120.3.tmp",
                                           world().data_dir() / ".palisor-restore-source-0123456789abcdef",
                                           world().data_dir() / "palisor.db.restoring",
                                           world().data_dir() / "BundleInbox" / "landing01.sealing" / "manifest.json"};
  for (const stdfs::path& path : others) testing::put_file(path, "another copy's");
  world().locks().fail(ENOLCK);
  world().locks().fail(ENOLCK);
  ASSERT_TRUE(set_up());
  EXPECT_EQ(world().shell().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_FALSE(instance_lock_held());
  EXPECT_FALSE(folder_lock_held());
  EXPECT_FALSE(app_exit::instance_lock_folder(world().app()));

  // The steps of an ending run in turn on an app that holds neither lock. None may write, replace
  // or remove a file in the list, and letting go of the databases has to report false.
  app_exit::note_ending(world().app(), world().files());
  app_exit::sweep_leftovers_at_end(world().app());
  app_exit::forget_ending(world().app(), world().files());
  EXPECT_FALSE(app_exit::let_go_of_databases(world().app(), world().files()));
  for (const stdfs::path& path : others) {
    SCOPED_TRACE(path.string());
    // Comparing the content, not just existence, also catches a file that was rewritten under the
    // same name.
    EXPECT_EQ(testing::file_text(path), "another copy's");
  }
}

// The same leftovers beside the holder of the lock are an earlier run's: its start clears them.
TEST_F(SetupAppTest, TheLockHoldersStartClearsAnInterruptedLandingAndARestoreCandidate) {
  // The landing has a file in a nested folder, so the check below needs the whole tree gone and
  // not just its manifest.
  const stdfs::path landing = world().data_dir() / "BundleInbox" / "landing01.sealing";
  testing::put_file(landing / "manifest.json", "sealed");
  testing::put_file(landing / "clips" / "0.aac", "sealed");
  testing::put_file(world().data_dir() / "palisor.db.restoring", "an earlier run's");
  ASSERT_TRUE(set_up());
  EXPECT_TRUE(instance_lock_held());
  EXPECT_FALSE(stdfs::exists(landing));
  EXPECT_FALSE(stdfs::exists(world().data_dir() / "palisor.db.restoring"));
}

TEST_F(SetupAppTest, TheDataFolderStaysLockedWhenTheLockFileIsGone) {
  stdfs::create_directories(world().data_dir());
  auto other = lock::take_folder_lock(world().data_dir(), world().clock());  // a copy whose lock file was deleted
  ASSERT_TRUE(std::holds_alternative<lock::FileLock>(other));
  const auto start = world().clock().now_steady();
  ASSERT_TRUE(set_up());
  // The lock file is free and costs no wait, so the full 2700 ms is spent on the folder lock.
  // Without that second lock this start would have taken a new lock file and opened the database
  // beside the running copy.
  EXPECT_EQ(world().clock().now_steady() - start, 2700ms);
  ASSERT_TRUE(recovery());
  EXPECT_EQ(recovery_kind(), Kind::AnotherInstance);
  EXPECT_FALSE(stdfs::exists(world().data_dir() / "palisor.db"));
  EXPECT_FALSE(instance_lock_held());  // the lock file taken on the way was let go
}

TEST_F(SetupAppTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const stdfs::path target = world().base() / "elsewhere.txt";
  testing::put_file(target, "not a lock");
  stdfs::create_directories(world().data_dir());
  // The link counts as a lock that fails otherwise, not as one held elsewhere: the start warns,
  // goes on under the folder lock and opens the main window. The target's text is checked at the
  // end to show that nothing was written through the link.
  stdfs::create_symlink(target, world().data_dir() / "instance.lock");
  ASSERT_TRUE(set_up());
  EXPECT_EQ(world().shell().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(folder_lock_held());
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::startup"),
            (std::vector<std::string>{"could not take the single-instance lock (" +
                                      (world().data_dir() / "instance.lock").string() +
                                      " is a symbolic link, which is not followed); starting anyway"}));
  EXPECT_EQ(testing::file_text(target), "not a lock");
}

TEST_F(SetupAppTest, ADataFolderThatCannotBeMadeIsADataFolderFailure) {
  // A regular file at the folder's path makes its creation fail with ENOTDIR, whose text ends the
  // message below. The file itself must be left as it was.
  testing::put_file(world().data_dir(), "a file where the folder belongs");
  ASSERT_TRUE(set_up());
  ASSERT_TRUE(recovery());
  EXPECT_EQ(recovery_kind(), Kind::DataDir);
  const shell::CallAnswer record = call("startup_failure", "recovery");
  EXPECT_EQ(record.value["message"], "Palisor could not find its data folder on this computer. cannot create " +
                                         world().data_dir().string() + ": " +
                                         fs::FsError::from_errno(ENOTDIR).message);
  EXPECT_EQ(testing::file_text(world().data_dir()), "a file where the folder belongs");
}

TEST_F(SetupAppTest, LeftoversOfInterruptedDurableWritesAreRemoved) {
  const std::string hex(32, 'a');
  for (const std::string name : {"last-opened-by.tmp-", "relocation-state.tmp-", "snapshot-state.tmp-"}) {
    testing::put_file(world().data_dir() / (name + hex), "half");
  }
  // The right beginning is not enough: this suffix has 5 characters where the removed files have
  // 32, so the file stays.
  testing::put_file(world().data_dir() / "last-opened-by.tmp-short", "not ours");
  ASSERT_TRUE(set_up());
  EXPECT_FALSE(stdfs::exists(world().data_dir() / ("last-opened-by.tmp-" + hex)));
  EXPECT_FALSE(stdfs::exists(world().data_dir() / ("relocation-state.tmp-" + hex)));
  EXPECT_TRUE(stdfs::exists(world().data_dir() / ("snapshot-state.tmp-" + hex)));  // not one of these two files
  EXPECT_TRUE(stdfs::exists(world().data_dir() / "last-opened-by.tmp-short"));
}

TEST_F(SetupAppTest, AnUnresolvedDataFolderOpensTheRecoveryWindowAndOnlyItsBuildFailureFailsTheStep) {
  ASSERT_TRUE(set_up(/*resolvable=*/false));
  ASSERT_TRUE(recovery());
  EXPECT_EQ(recovery_kind(), Kind::DataDir);
  EXPECT_TRUE(recovery()->data_dir().empty());
  const shell::CallAnswer record = call("startup_failure", "recovery");
  EXPECT_EQ(record.value["message"],
            "Palisor could not find its data folder on this computer. Could not resolve system data directory");
  // With an empty data folder, joining "snapshots" to it gives just that relative name.
  EXPECT_EQ(record.value["snapshotsDir"], "snapshots");

  fresh_world();
  // Taking the label beforehand makes the recovery window itself fail to open. No window is then
  // left to show the reason, so the step returns the error.
  ASSERT_TRUE(world().shell().create_window(recovery_window_spec()));  // the label is taken
  const auto failed = set_up(/*resolvable=*/false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "a window labelled `recovery` already exists");
}

TEST_F(SetupAppTest, AMainWindowThatCannotOpenShowsTheErrorAndEndsTheProgram) {
  // Without a configured window labelled main the failure comes late, after the databases are open
  // and registered. The step still returns success; the error box and exit code 1 carry the
  // failure.
  fresh_world([](config::AppContext& context) { context.windows.clear(); });
  ASSERT_TRUE(set_up());
  EXPECT_TRUE(world().registry().has<db::DbState>());  // started, then ended
  EXPECT_TRUE(world().shell().window_labels().empty());
  const std::string text = "Palisor could not open its window: the configuration has no window labelled main";
  ASSERT_EQ(world().shell().message_boxes().size(), 1u);
  EXPECT_EQ(world().shell().message_boxes()[0].title, "Palisor can't start");
  EXPECT_EQ(world().shell().message_boxes()[0].text, text);
  EXPECT_EQ(world().shell().exit_code(), 1);
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, "palisor_lib::startup"), (std::vector<std::string>{text}));
}

TEST_F(SetupAppTest, FinishingAgainKeepsTheRegisteredDatabaseAndTheRecoveryCommandsRefuseOnceItIsOpen) {
  ASSERT_TRUE(open_recovery_window(world().app(), world().data_dir(), StartupFailure::locked(), {}));
  // Empty connections are enough, because finishing here registers the state and opens the window
  // without a query.
  const auto first = std::make_shared<db::DbState>(world().data_dir() / "palisor.db", db::Connection(), db::Connection());
  ASSERT_TRUE(finish_setup(world().app(), first, world().ports()));
  EXPECT_EQ(world().shell().window_labels(), (std::vector<std::string>{"recovery", "main"}));
  // The recovery state is still registered and its window still open; it is the registered
  // database that makes the command refuse.
  EXPECT_EQ(call("startup_failure", "recovery").value, "Palisor is already running with a database open.");

  const auto second = std::make_shared<db::DbState>(world().data_dir() / "palisor.db", db::Connection(), db::Connection());
  const auto again = finish_setup(world().app(), second, world().ports());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Palisor could not open its window: a window labelled `main` already exists");
  // The same object, not an equal one: commands already using the first database must not find it
  // swapped by a second finish.
  EXPECT_EQ(world().registry().get<db::DbState>(), first);
}

TEST_F(SetupAppTest, WindowsAreBuiltAsConfigured) {
  const auto main = main_window_spec(world().app().context());
  ASSERT_TRUE(main);
  EXPECT_EQ(main->label, "main");
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "Palisor");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 680);
  EXPECT_EQ(main->min_height, 540);
  EXPECT_TRUE(main->resizable);
  const shell::WindowSpec recovery = recovery_window_spec();
  EXPECT_EQ(recovery.page, "recovery.html");
  EXPECT_EQ(recovery.title, "Palisor");
  EXPECT_EQ(recovery.width, 560);
  EXPECT_EQ(recovery.height, 440);
  EXPECT_FALSE(recovery.resizable);
}

TEST_F(SetupAppTest, APoisonedRecoveryStateAnswersThePoisonText) {
  ASSERT_TRUE(open_recovery_window(world().app(), world().data_dir(), StartupFailure::locked(), {}));
  try {
    // The guard lives inside the try block, so the exception destroys it while unwinding, and that
    // is what poisons the lock. Released before the throw, it would leave the state usable.
    auto held = recovery()->held().lock();
    throw std::runtime_error("a holder failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("startup_failure", "recovery").value, "poisoned lock: another task failed inside");
}

TEST_F(SetupAppTest, TheApplicationMenuTakenOffTheWindowsBecomesTheTitleMenusAndItsFailureFailsTheStep) {
  // No menu installed: nothing to keep.
  ASSERT_TRUE(set_up());
  EXPECT_FALSE(world().registry().has<TitleMenus>());

  fresh_world();
  shell::MenuModel& model = world().shell().menu_model();
  auto menu = *model.create_app_menu({*model.create_submenu("menu.file", "File", true, {})});
  // The menu has to be installed before set_up, which takes it off the windows and keeps this same
  // handle in TitleMenus.
  ASSERT_TRUE(world().shell().install_app_menu(menu));
  ASSERT_TRUE(set_up());
  ASSERT_TRUE(world().registry().has<TitleMenus>());
  EXPECT_EQ(world().registry().get<TitleMenus>()->menu, menu);

  fresh_world();
  world().shell().fail_menu_removal("the windows cannot give up their menus");
  const auto failed = set_up();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the windows cannot give up their menus");
  EXPECT_TRUE(world().shell().window_labels().empty());
  // No lock file and no window exist after the failure, so the menu step comes before the locks
  // are taken, and its error is returned rather than shown in a recovery window.
  EXPECT_FALSE(stdfs::exists(world().data_dir() / "instance.lock"));
}

}  // namespace
}  // namespace palisor::startup
