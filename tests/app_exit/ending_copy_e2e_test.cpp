// Later starts of the built program beside a copy that is still ending (ctest runs these inside
// run_with_secret_service.sh; elsewhere they are skipped). A backup whose destination blocks (the
// library of tests/fixtures/hold_copy_io holds its re-key), then the exit: once the copy has noted
// that it is ending it is stopped with SIGSTOP, as a copy whose hung thread keeps its image, its
// locks and its process id past its end, with no thread left to answer a later start (it is stopped
// only once it answers that it is ending, and the test goes on once it is seen stopped). Start
// after start, each closed from its recovery window, is told that it is still ending and the folder
// it waits on; after the ending copy is killed outright while a start stands, the next start opens
// the main window. Of five starts waiting for the stopped copy when it goes on and ends, one opens
// the main window and the others hand over to it. A start that meets an ending copy inside its
// bound (played here by the program's own single-instance holder and note, which keep answering
// "ending") shows the same words in its window once it stops waiting, never only a line on standard
// error. A backup held in its byte copy (its destination hanging once it is written to) holds no
// read or write of the main database, and the exit asked then, by a request or a SIGTERM, writes
// its line at once and leaves the note naming the folder the copy waits on.
#include "held_copy_env.hpp"
#include "platform/clock/clock.hpp"
#include "platform/lock/file_lock.hpp"
#include "platform/shell/single_instance.hpp"
#include "program_process.hpp"
#include "startup/ending_note.hpp"
#include "startup/startup_failure.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace palisor::ending_copy_e2e {
namespace {

namespace stdfs = std::filesystem;
using testing::ProgramProcess;
using namespace std::chrono_literals;

using testing::kMainWindowLine;
using testing::kRecoveryWindowLine;

std::string call_line(int id, const std::string& window, const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object()) {
  return nlohmann::json{{"call", id}, {"window", window}, {"cmd", command}, {"args", args}}.dump();
}

// How long a call may take to be answered while a backup is held: it must not wait for the backup
// at all, so only a fault (a call that waits for the copy's end) reaches it.
constexpr auto kAnsweredBound = 20s;

// Waits up to the fault bound for `done`, looking again every 10 ms.
template <class Condition>
bool eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + ProgramProcess::kFaultBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The state letter of a process (R, S, T, Z, ...), or '?' when it cannot be read.
char process_state(pid_t pid) {
  const std::string stat = testing::read_file_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

// The log record of a launch handed over before the first copy had a window.
constexpr std::string_view kEarlyLaunch = "second launch arrived before the first instance had a window";

// What a start's recovery window shows.
struct Shown {
  std::string title;
  std::string message;
  bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& shown, std::ostream* out) { *out << shown.title << ": " << shown.message; }

// The words of the recovery window of a start beside a copy that is ending and waits on `folder`
// (their text is the start-up failure's own, pinned by its tests).
Shown still_ending(const stdfs::path& folder) {
  const auto failure = startup::StartupFailure::earlier_copy_ending({folder});
  return {std::string(startup::startup_failure_title(failure)), startup::startup_failure_message(failure)};
}

class EndingCopyE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = ProgramProcess::missing_for_e2e("app_exit.ending_copy_e2e")) GTEST_SKIP() << *missing;
    stdfs::create_directories(out());
  }

  std::map<std::string, std::string> env() const { return ProgramProcess::folders_below(temp.path()); }
  stdfs::path data_dir() const { return temp / "data" / "com.palisor.app"; }
  stdfs::path out() const { return temp / "out"; }
  stdfs::path mark() const { return temp / "held.mark"; }

  // The program held in `operation` of its copy for "held.db".
  std::map<std::string, std::string> held_env(const std::string& operation) const {
    return testing::with_held_copy(env(), operation, mark());
  }

  // A later start on the same data folder, up to its recovery window: what the window shows, read
  // through its own command; then the window is closed and the start ends. Nothing when it opened
  // no recovery window (the test has failed then).
  std::optional<Shown> later_start(const std::string& name) {
    ProgramProcess start({"--headless"}, env(), temp / (name + ".err"));
    const auto window = start.next_line();
    EXPECT_EQ(window, kRecoveryWindowLine) << name << ": " << start.error_text();
    if (window != kRecoveryWindowLine) return std::nullopt;
    const Shown shown = shown_and_closed(start);
    start.finish();
    EXPECT_EQ(start.exit_code(), 0) << name;
    return shown;
  }

  // Reads what the recovery window of `start` shows, then closes the window, which ends the start.
  static Shown shown_and_closed(ProgramProcess& start) {
    start.send(call_line(1, "recovery", "startup_failure"));
    const auto reply = nlohmann::json::parse(start.next_line().value_or("null"), nullptr, false);
    Shown shown;
    if (reply.is_object() && reply.contains("ok")) {
      shown = {reply["ok"].value("title", ""), reply["ok"].value("message", "")};
    }
    start.send(R"({"close_window":"recovery"})");
    EXPECT_EQ(start.next_line(), R"({"window_closed":"recovery"})");
    EXPECT_EQ(start.next_line(), R"({"exit":0})") << start.error_text();
    return shown;
  }

  // The first copy, hung at its end: its backup into "out" blocks in the destination, then the
  // exit; once the copy has noted that it is ending and answers so, it is stopped there (a
  // failure of the test when it does not come to that).
  ProgramProcess& hung_ending_copy() {
    ProgramProcess& first =
        first_.emplace(std::vector<std::string>{"--headless"}, held_env("rekey"), temp / "first.err");
    EXPECT_EQ(first.next_line(), kMainWindowLine) << first.error_text();
    first.send(call_line(1, "main", "backup_database",
                         {{"path", (out() / "held.db").string()}, {"passphrase", "a passphrase long enough"}}));
    EXPECT_TRUE(eventually([&] { return stdfs::exists(mark()); })) << "the backup never blocked\n" << first.error_text();

    first.send(R"({"exit_request": true})");
    const shell::SingleInstancePlace place = shell::single_instance_place("com.palisor.app", data_dir());
    EXPECT_TRUE(eventually([&] {
      return stdfs::exists(data_dir() / startup::kEndingNoteName) &&
             shell::hand_over_to_running_copy(place, {{}, "/"}) == shell::HandoverResult::Ending;
    })) << first.error_text();
    EXPECT_EQ(::kill(first.pid(), SIGSTOP), 0);
    EXPECT_TRUE(eventually([&] { return process_state(first.pid()) == 'T'; })) << process_state(first.pid());
    return first;
  }

  testing::TempDir temp;
  std::optional<ProgramProcess> first_;
};

TEST_F(EndingCopyE2eTest, EveryLaterStartIsToldTheCopyIsStillEndingUntilItIsGone) {
  ProgramProcess& first = hung_ending_copy();
  ASSERT_FALSE(HasFailure()) << "the first copy did not come to hang at its end";

  const Shown told = still_ending(out());
  for (const char* name : {"second", "third", "fourth"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(later_start(name), told);
  }
  if (HasFailure()) {
    ADD_FAILURE() << "the ending copy, in state " << process_state(first.pid()) << ", wrote:\n"
                  << first.error_text() << "\nthe log:\n"
                  << testing::read_file_text(temp / "state" / "com.palisor.app" / "Palisor.log");
  }

  // The ending copy is killed while a later start stands: that start was told the truth of its
  // time; once it has closed, nothing is ending and the next start opens.
  {
    ProgramProcess standing({"--headless"}, env(), temp / "fifth.err");
    ASSERT_EQ(standing.next_line(), kRecoveryWindowLine) << standing.error_text();
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.finish();
    EXPECT_EQ(first.exit_code(), 128 + SIGKILL);
    EXPECT_EQ(shown_and_closed(standing), told);
    standing.finish();
  }
  int code = -1;
  EXPECT_EQ(testing::run_to_end({"--headless"}, env(), {}, temp / "sixth.err", &code),
            (std::vector<std::string>{kMainWindowLine, R"({"exit":0})"}));
  EXPECT_EQ(code, 0);
}

// Five starts stand beside the hung copy, each waiting for it; the destination thaws (the copy goes
// on) and the copy ends. One of the five takes the lock and opens its window, and the other four
// hand their launches over to it: none is told that Palisor is already running.
TEST_F(EndingCopyE2eTest, OfTheStartsStandingWhenTheCopyEndsOneOpensAndTheOthersHandOverToIt) {
  ProgramProcess& first = hung_ending_copy();
  ASSERT_FALSE(HasFailure()) << "the first copy did not come to hang at its end";

  std::vector<std::unique_ptr<ProgramProcess>> standing;
  for (int i = 0; i < 5; ++i) {
    const stdfs::path errors = temp / ("standing-" + std::to_string(i) + ".err");
    standing.push_back(std::make_unique<ProgramProcess>(std::vector<std::string>{"--headless"}, env(), errors));
  }
  // Each says that it waits for the copy before the copy goes on.
  for (const auto& start : standing) {
    ASSERT_TRUE(eventually([&] { return start->error_text().find("this start waits up to") != std::string::npos; }))
        << start->error_text();
  }
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(first.ended_within(ProgramProcess::kFaultBound)) << "the ending copy did not end once it went on";

  ProgramProcess* opened = nullptr;
  int handed_over = 0;
  for (const auto& start : standing) {
    const auto line = start->next_line();
    if (line == kMainWindowLine && opened == nullptr) {
      opened = start.get();
      continue;
    }
    EXPECT_EQ(line, R"({"handed_over":true})") << start->error_text();
    handed_over += line == R"({"handed_over":true})";
    start->finish();
    EXPECT_EQ(start->exit_code(), 0) << start->error_text();
  }
  ASSERT_NE(opened, nullptr) << "no start opened its window";
  EXPECT_EQ(handed_over, 4);
  // Each launch handed over reached the start that opened: it brought its window forward for it, or
  // noted in the log that the launch came before its window.
  int focused = 0;
  const auto early = [&] {
    const std::string log = testing::read_file_text(temp / "state" / "com.palisor.app" / "Palisor.log");
    int count = 0;
    for (std::size_t at = log.find(kEarlyLaunch); at != std::string::npos; at = log.find(kEarlyLaunch, at + 1)) ++count;
    return count;
  };
  EXPECT_TRUE(eventually([&] {
    while (const auto line = opened->next_line(10ms)) focused += line->starts_with(R"({"window_focused")");
    return focused + early() == handed_over;
  })) << focused << " focused, " << early() << " before the window\n"
      << opened->error_text();
  opened->send(R"({"exit_request": true})");
  EXPECT_EQ(opened->finish(), std::vector<std::string>{R"({"exit":0})"}) << opened->error_text();
  EXPECT_EQ(opened->exit_code(), 0);
}

TEST_F(EndingCopyE2eTest, AStartThatAnEndingCopyKeepsWaitingShowsItsWordsInAWindow) {
  // An ending copy of this data folder, within its bound: it holds the instance lock and the
  // single-instance lock, has noted the folder it waits on and answers every later start that it
  // is ending; it lets neither lock go while the start waits.
  stdfs::create_directories(data_dir());
  clock::SystemClock clock;
  auto instance_lock = lock::take_file_lock(data_dir() / "instance.lock", clock);
  ASSERT_TRUE(std::holds_alternative<lock::FileLock>(instance_lock));
  const stdfs::path stick = temp / "stick";
  ASSERT_TRUE(startup::write_ending_note(fs::real_fs(), data_dir(), {stick}));
  auto holder = shell::SingleInstanceHolder::hold(shell::single_instance_place("com.palisor.app", data_dir()),
                                                  [](shell::Handover) {});
  ASSERT_TRUE(holder) << holder.error().text;
  (*holder)->begin_ending();

  ProgramProcess start({"--headless"}, env(), temp / "start.err");
  ASSERT_EQ(start.next_line(), kRecoveryWindowLine) << start.error_text();
  EXPECT_EQ(shown_and_closed(start), still_ending(stick));
  start.finish();
  EXPECT_EQ(start.exit_code(), 0);
  EXPECT_NE(start.error_text().find("palisor: the copy of Palisor that is ending for this data folder still runs "
                                    "after 10 s"),
            std::string::npos)
      << start.error_text();
  // It wrote nothing of the holder's: the ending copy's note is still there, unchanged.
  const auto note = startup::read_ending_note(fs::real_fs(), data_dir());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->folders, (std::vector<stdfs::path>{stick}));
}

TEST_F(EndingCopyE2eTest, ABackupHeldInItsCopyHoldsNoCallAndNotTheExit) {
  struct Row {
    const char* name;
    int signal;  // sent for the exit, or 0: an exit_request line
  };
  for (const Row& row : {Row{"exit_request", 0}, Row{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(row.name);
    stdfs::remove(mark());
    ProgramProcess program({"--headless"}, held_env("copy"), temp / "held.err");
    ASSERT_EQ(program.next_line(), kMainWindowLine) << program.error_text();
    const std::string before = std::string(row.name) + "-before";  // the rows of each run's own
    program.send(call_line(1, "main", "create_student", {{"id", before}, {"name", "Ada"}}));
    ASSERT_EQ(program.next_line(), R"({"reply":1,"ok":null})") << program.error_text();
    program.send(call_line(2, "main", "backup_database",
                           {{"path", (out() / "held.db").string()}, {"passphrase", "a passphrase long enough"}}));
    ASSERT_TRUE(eventually([&] { return stdfs::exists(mark()); })) << "the backup never blocked\n" << program.error_text();

    // A read and a write of the main database, each answered while the copy hangs. A program whose
    // call waits is killed at once: it would never end by itself.
    const auto answer = [&](int id, const std::string& what) {
      auto reply = nlohmann::json::parse(program.next_line(kAnsweredBound).value_or("null"), nullptr, false);
      if (!reply.is_object() || reply.value("reply", 0) != id) {
        ADD_FAILURE() << what << " waited for the copy: " << reply.dump();
        ::kill(program.pid(), SIGKILL);
      }
      return reply;
    };
    program.send(call_line(3, "main", "list_students"));
    const auto listed = answer(3, "the read");
    ASSERT_TRUE(listed.contains("ok") && listed["ok"].is_array()) << listed.dump();
    EXPECT_NE(listed.dump().find("\"" + before + "\""), std::string::npos) << listed.dump();
    program.send(call_line(4, "main", "create_student", {{"id", std::string(row.name) + "-during"}, {"name", "Ben"}}));
    ASSERT_EQ(answer(4, "the write").dump(), R"({"ok":null,"reply":4})");

    // The exit's line comes at once; the backup's call is ended unanswered before it.
    if (row.signal != 0) {
      ASSERT_EQ(::kill(program.pid(), row.signal), 0);
    } else {
      program.send(R"({"exit_request": true})");
    }
    std::optional<std::string> line;
    while ((line = program.next_line(kAnsweredBound)) && line->starts_with(R"({"reply":2,)")) {
    }
    EXPECT_EQ(line, R"({"exit":0})") << program.error_text();
    const pid_t pid = program.pid();
    EXPECT_TRUE(program.ended_within(ProgramProcess::kFaultBound)) << program.error_text();
    program.finish();
    EXPECT_EQ(program.exit_code(), 0);

    // The note it left names the folder the copy waited on (a later start believes it only while
    // that process still exists: this one has gone).
    const auto note = nlohmann::json::parse(testing::read_file_text(data_dir() / startup::kEndingNoteName), nullptr, false);
    ASSERT_TRUE(note.is_object()) << "no note was left";
    EXPECT_EQ(note.value("pid", 0L), static_cast<long>(pid));
    EXPECT_EQ(note.value("folders", nlohmann::json::array()), nlohmann::json::array({out().string()}));
  }
}

}  // namespace
}  // namespace palisor::ending_copy_e2e
