// Later starts of the built program beside a copy that is still ending (ctest runs these inside
// run_with_secret_service.sh; elsewhere they are skipped). A backup whose destination blocks (the
// library of tests/fixtures/hold_copy_io holds its re-key), then the exit: once the copy has noted
// that it is ending it is stopped with SIGSTOP, as a copy whose hung thread keeps its image, its
// locks and its process id past its end, with no thread left to answer a later start (it is stopped
// only once it answers that it is ending, and the test goes on once it is seen stopped). Start after
// start, each closed from its recovery window, is told that it is still ending and the folder it
// waits on; after the ending copy is killed outright while a start stands, the next start opens
// the main window. A start that meets an ending copy inside its bound (played here by the
// program's own single-instance holder and note, which keep answering "ending") shows the same
// words in its window once it stops waiting, never only a line on standard error.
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
#include <string>
#include <thread>
#include <variant>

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

  testing::TempDir temp;
};

TEST_F(EndingCopyE2eTest, EveryLaterStartIsToldTheCopyIsStillEndingUntilItIsGone) {
  // The first copy: its backup into "out" blocks in the destination.
  auto held = env();
  held["LD_PRELOAD"] = (stdfs::path(std::getenv("PALISOR_TEST_BIN_DIR")) / "hold_copy_io.so").string();
  held["PALISOR_TEST_HOLD"] = "rekey";
  held["PALISOR_TEST_HOLD_NAME"] = "held.db.";
  held["PALISOR_TEST_HOLD_MARK"] = mark().string();
  ProgramProcess first({"--headless"}, held, temp / "first.err");
  ASSERT_EQ(first.next_line(), kMainWindowLine) << first.error_text();
  first.send(call_line(1, "main", "backup_database",
                       {{"path", (out() / "held.db").string()}, {"passphrase", "a passphrase long enough"}}));
  ASSERT_TRUE(eventually([&] { return stdfs::exists(mark()); })) << "the backup never blocked\n" << first.error_text();

  // The exit; once the copy has noted that it is ending and answers so, it hangs there.
  first.send(R"({"exit_request": true})");
  const shell::SingleInstancePlace place = shell::single_instance_place("com.palisor.app", data_dir());
  ASSERT_TRUE(eventually([&] {
    return stdfs::exists(data_dir() / startup::kEndingNoteName) &&
           shell::hand_over_to_running_copy(place, {{}, "/"}) == shell::HandoverResult::Ending;
  })) << first.error_text();
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(first.pid()) == 'T'; })) << process_state(first.pid());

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

}  // namespace
}  // namespace palisor::ending_copy_e2e
