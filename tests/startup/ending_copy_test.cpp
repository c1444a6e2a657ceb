// A copy that is ending while a job holds one of its threads, and a later start on the same data
// folder and keychain: a backup whose destination hangs keeps the databases in use, so the copy
// keeps its locks and the later start's recovery window says that an earlier Palisor is still
// ending and names the folder it waits on; once nothing uses the databases the ending copy closes
// them and lets the lock go, and the later start opens its main window; the copy that let go does
// none of the holder's work after. A note left by a copy that is gone says nothing.
#include "app_exit/ending_copy.hpp"

#include "backup/commands.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"
#include "platform/process/process_liveness.hpp"
#include "startup/ending_note.hpp"
#include "startup/recovery_state.hpp"
#include "startup/setup_app.hpp"
#include "startup_world.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <variant>

namespace palisor::startup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Only so that something the program never does ends the test instead of hanging it.
constexpr auto kEndingStep = 10s;

constexpr const char* kStillEndingWithFolder =
    "Palisor can't open yet: an earlier Palisor is still ending on this computer. It is waiting for the folder {} "
    "to answer, which may be on a drive or a network folder that was disconnected. A second copy is not opened "
    "while it ends, because two copies sharing one database can lose your records. Reconnect it or wait for it, "
    "then open Palisor again; if it never answers, restarting the computer ends the earlier Palisor.";
constexpr const char* kStillEndingUnknown =
    "Palisor can't open yet: an earlier Palisor is still ending on this computer. A second copy is not opened while "
    "it ends, because two copies sharing one database can lose your records. Wait a moment and open Palisor again; "
    "if it does not end, restarting the computer ends it.";
constexpr const char* kAlreadyRunning =
    "Palisor is already running on this computer. Switch to the window that is already open — a second copy is not "
    "opened because two copies sharing one database can lose your records.";

std::string with_folder(const stdfs::path& folder) {
  std::string text = kStillEndingWithFolder;
  text.replace(text.find("{}"), 2, folder.string());
  return text;
}

// What a start's recovery window shows: its title and message.
struct Shown {
  std::string title;
  std::string message;
};

class EndingCopyTest : public ::testing::Test {
 protected:
  // A later start on this computer: another application over the first one's data folder, file
  // layer and keychain.
  std::unique_ptr<testing::StartupWorld> later_start(std::expected<void, std::string>& set_up) {
    auto later = std::make_unique<testing::StartupWorld>();
    set_up = setup_app(later->app(), first_.ports());
    return later;
  }
  static Shown shown(testing::StartupWorld& world) {
    auto recovery = world.registry().get<RecoveryState>();
    if (!recovery) return {};
    auto held = recovery->held().lock();
    const StartupFailure& failure = (*held)->failure;
    return {std::string(startup_failure_title(failure)), startup_failure_message(failure)};
  }
  stdfs::path data_dir() const { return first_.data_dir(); }

  testing::StartupWorld first_;
  testing::TempDir out_;
};

TEST_F(EndingCopyTest, ABackupWhoseDestinationHangsKeepsTheLocksAndALaterStartIsToldTheCopyIsEnding) {
  ASSERT_TRUE(setup_app(first_.app(), first_.ports()));
  ASSERT_TRUE(first_.registry().has<db::DbState>());
  const IoPorts io{first_.files(), first_.clock(), first_.env()};
  Dispatcher dispatcher(std::make_shared<const CommandTable>(backup::backup_commands(io)), first_.app());
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  first_.shell().set_handlers(std::move(handlers));
  // The destination takes the copy's first bytes and then hangs, as a stick pulled mid-copy.
  first_.files().inject({.op = fs::FsOp::Write,
                         .path_pattern = (out_.path() / "held.db.*").string(),
                         .error_number = 0,
                         .hold = true});
  const auto backup = first_.shell().call(
      "backup_database", {{"path", (out_.path() / "held.db").string()}, {"passphrase", "a passphrase long enough"}},
      "main");
  ASSERT_TRUE(first_.files().wait_until_held(1, kEndingStep)) << "the backup never wrote to its destination";
  // Whatever fails below, the destination answers again before the worlds (and the end's steps
  // below) are waited for, so nothing waits for the held backup for ever.
  std::future<bool> noted;
  struct Answers {
    fs::FaultyFs& files;
    ~Answers() { files.release_held(); }
  } answers{first_.files()};

  // The exit: the copy notes that it is ending; the backup holds its turn and reads the main
  // database's file, so nothing is let go. Neither step waits for the backup.
  noted = std::async(std::launch::async, [this] {
    app_exit::note_ending(first_.app(), first_.files());
    return app_exit::let_go_of_databases(first_.app(), first_.files());
  });
  ASSERT_EQ(noted.wait_for(kEndingStep), std::future_status::ready) << "the end waited for the backup";
  EXPECT_FALSE(noted.get());

  std::expected<void, std::string> set_up;
  auto second = later_start(set_up);
  ASSERT_TRUE(set_up) << set_up.error();
  EXPECT_EQ(second->shell().window_labels(), (std::vector<std::string>{"recovery"}));
  const Shown words = shown(*second);
  EXPECT_EQ(words.title, "An earlier Palisor is still ending");
  EXPECT_EQ(words.message, with_folder(out_.path()));
  EXPECT_FALSE(second->registry().has<db::DbState>());

  // The destination answers again; the backup ends and gives its turn back.
  first_.files().release_held();
  ASSERT_EQ(backup.answer.wait_for(kEndingStep), std::future_status::ready);
  EXPECT_TRUE(backup.wait().ok) << backup.wait().value.dump();
  auto state = first_.registry().get<db::DbState>();
  auto turn_free = std::make_shared<std::promise<void>>();
  state->backup_turns()->when_released([turn_free] { turn_free->set_value(); });
  ASSERT_EQ(turn_free->get_future().wait_for(kEndingStep), std::future_status::ready);

  // Nothing uses the databases now: they close, the lock and the note go, and a later start opens.
  EXPECT_TRUE(app_exit::let_go_of_databases(first_.app(), first_.files()));
  EXPECT_FALSE(stdfs::exists(data_dir() / kEndingNoteName));
  auto third = later_start(set_up);
  ASSERT_TRUE(set_up) << set_up.error();
  EXPECT_EQ(third->shell().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(third->registry().has<db::DbState>());
  EXPECT_FALSE(state->main_connection().try_lock().has_value()) << "the closed databases were let go within the copy";

  // The copy that let the lock go no longer does the holder's work: what the end still does of it
  // leaves the new holder's note and recordings alone.
  EXPECT_FALSE(state->holds_instance_lock());
  EXPECT_FALSE(app_exit::instance_lock_folder(first_.app()));
  app_exit::note_ending(third->app(), first_.files());
  ASSERT_TRUE(stdfs::exists(data_dir() / kEndingNoteName));
  const stdfs::path recording = data_dir() / "voice-temp" / "palisor_dictation_8_0.wav";
  testing::put_file(recording, "the new holder's");
  app_exit::note_ending(first_.app(), first_.files());
  app_exit::sweep_leftovers_at_end(first_.app());
  app_exit::forget_ending(first_.app(), first_.files());
  EXPECT_FALSE(app_exit::let_go_of_databases(first_.app(), first_.files()));
  EXPECT_TRUE(stdfs::exists(data_dir() / kEndingNoteName)) << "the copy that let go removed the holder's note";
  EXPECT_EQ(testing::file_text(recording), "the new holder's");
}

// A start that stopped waiting for an earlier copy's single-instance lock takes no lock beside it,
// even one that is free, and says what it knows: a copy that said it was ending is still ending
// (with the folders of its note), a silent one is what its note says, or running.
TEST_F(EndingCopyTest, AStartThatStoppedWaitingForAnEarlierCopyTakesNoLockBesideIt) {
  stdfs::create_directories(data_dir());
  const std::string own_pid = std::to_string(process::own_process_id());
  const std::string own_start = process::process_start_token(process::own_process_id()).value_or("");
  ASSERT_FALSE(own_start.empty());
  const std::string note = R"({"pid":)" + own_pid + R"(,"start":")" + own_start + R"(","folders":["/media/stick"]})";
  struct Case {
    const char* what;
    EarlierCopy earlier;
    std::optional<std::string> note;
    std::string message;
  };
  const Case cases[] = {
      {"an ending copy without a note", EarlierCopy::StillEnding, std::nullopt, kStillEndingUnknown},
      {"a silent copy without a note", EarlierCopy::Silent, std::nullopt, kAlreadyRunning},
      {"a silent copy whose note says it waits on a folder", EarlierCopy::Silent, note, with_folder("/media/stick")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(data_dir() / kEndingNoteName);
    if (c.note) testing::put_file(data_dir() / kEndingNoteName, *c.note);
    testing::StartupWorld later;
    ASSERT_TRUE(setup_app(later.app(), first_.ports(), c.earlier));
    EXPECT_EQ(later.shell().window_labels(), (std::vector<std::string>{"recovery"}));
    EXPECT_EQ(shown(later).message, c.message);
    EXPECT_FALSE(later.registry().has<db::DbState>());
    EXPECT_FALSE(app_exit::instance_lock_folder(later.app()));
    EXPECT_TRUE(std::holds_alternative<lock::FileLock>(lock::take_file_lock(data_dir() / "instance.lock", first_.clock())))
        << "the start took the lock";
  }
}

// A note is believed only while its writer runs as it ran when it wrote it, whatever it says.
TEST_F(EndingCopyTest, ANoteSaysSomethingOnlyWhileItsWriterStillRuns) {
  stdfs::create_directories(data_dir());
  // A writer that is gone: a child that ended (its id is free once reaped).
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string own_start = process::process_start_token(process::own_process_id()).value_or("");
  ASSERT_FALSE(own_start.empty());

  struct Case {
    const char* what;
    std::string note;
    std::string message;
    bool through_link = false;  // the note is a link to a file that holds it
  };
  const std::string own_pid = std::to_string(process::own_process_id());
  const std::vector<Case> cases = {
      {"a running writer that waits on a folder",
       R"({"pid":)" + own_pid + R"(,"start":")" + own_start + R"(","folders":["/media/stick"]})",
       with_folder("/media/stick")},
      {"a running writer that knows no folder", R"({"pid":)" + own_pid + R"(,"start":")" + own_start + R"(","folders":[]})",
       kStillEndingUnknown},
      {"a writer that is gone", R"({"pid":)" + std::to_string(child) + R"(,"start":"1","folders":[]})", kAlreadyRunning},
      {"a later process with the writer's id", R"({"pid":)" + own_pid + R"(,"start":"1","folders":[]})", kAlreadyRunning},
      {"a note that is not one", "not a note", kAlreadyRunning},
      {"a link to a running writer's note",
       R"({"pid":)" + own_pid + R"(,"start":")" + own_start + R"(","folders":["/media/stick"]})", kAlreadyRunning,
       true},
  };
  // Another holder of the lock throughout, as the ending copy holds it.
  auto other = lock::take_file_lock(data_dir() / "instance.lock", first_.clock());
  ASSERT_TRUE(std::holds_alternative<lock::FileLock>(other));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(data_dir() / kEndingNoteName);
    if (c.through_link) {
      testing::put_file(data_dir().parent_path() / "elsewhere.json", c.note);
      stdfs::create_symlink(data_dir().parent_path() / "elsewhere.json", data_dir() / kEndingNoteName);
    } else {
      testing::put_file(data_dir() / kEndingNoteName, c.note);
    }
    std::expected<void, std::string> set_up;
    auto later = later_start(set_up);
    ASSERT_TRUE(set_up) << set_up.error();
    EXPECT_EQ(later->shell().window_labels(), (std::vector<std::string>{"recovery"}));
    EXPECT_EQ(shown(*later).message, c.message);
  }

  // Once the lock is free the next holder removes the note (a link in its place stays, with a Warn
  // line, as own_folders_test shows).
  stdfs::remove(data_dir() / kEndingNoteName);
  testing::put_file(data_dir() / kEndingNoteName, cases.front().note);
  other = lock::HeldElsewhere{};
  std::expected<void, std::string> set_up;
  auto opened = later_start(set_up);
  ASSERT_TRUE(set_up) << set_up.error();
  EXPECT_EQ(opened->shell().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_FALSE(stdfs::exists(data_dir() / kEndingNoteName));
}

}  // namespace
}  // namespace palisor::startup
