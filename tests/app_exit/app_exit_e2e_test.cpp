// The exit commands of the built program through the headless protocol, against a real Secret
// Service (ctest runs these inside run_with_secret_service.sh; elsewhere they are skipped): the
// exit request with and without its acknowledgement (the one real wait of 3 s), quit_app's
// argument checks and its answer before the exit, and restart_app, after which the same process
// announces its window again and serves the same data. With every thread of both pools held (the
// test program of fixtures/download_program), quit_app, restart_app, the page's acknowledgement
// then quit_app, and the watchdog of the menu's Exit still end the program; a logout's two
// signals are one exit; and a SIGTERM to a program whose output nobody reads ends it all the same.
// The bound counts from the request: a SIGTERM, an exit_request line or a quit_app call sent while
// a command of the test program holds the main thread for two minutes ends the process all the
// same, with a record naming that command and the holder's note that it is ending; past the calls
// that may wait for their answers a further call is answered at once and an exit_request is still
// acted on; and after a SIGTERM to a program whose output is full, every line read afterwards is
// whole JSON.
#include "program_process.hpp"
#include "startup/ending_note.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

void put_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramProcess;

// Bounds only a fault reaches: a line that never comes ends the test instead of hanging it, and a
// process that does not end by itself fails it. How soon the process ends (the docs promise 5 s)
// is measured by bench_startup, not asserted here.
constexpr auto kFaultBound = 30s;
// The slow command holds the main thread four times the fault bound, so an end that waits for it
// fails the test.
constexpr int kHoldMs = 120000;

// Kills the program once `limit` has passed unless cancelled first, so that a read of a line that
// never comes ends (with nothing) and the test fails saying what did not come.
class KillAfter {
 public:
  KillAfter(pid_t pid, std::chrono::milliseconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return cancelled_; })) ::kill(pid, SIGKILL);
        }) {}
  ~KillAfter() { cancel(); }
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::thread thread_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// How many bytes wait unread in the pipe of the process's standard output (asked of a read end
// of our own, which reads nothing).
int unread_output(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int unread = -1;
  if (::ioctl(fd, FIONREAD, &unread) != 0) unread = -1;
  ::close(fd);
  return unread;
}

// The lines of `text` that this program (or a child of it) wrote on standard error.
std::vector<std::string> own_error_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("[palisor") || line.starts_with("palisor:") || line.starts_with("[db]")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

constexpr const char* kMainWindowLine =
    R"({"window_created":"main","page":"index.html","title":"Palisor","width":1200.0,"height":800.0,)"
    R"("min_width":680.0,"min_height":540.0,"resizable":true,"centered":true})";

std::string call_line(int id, const std::string& command, const std::string& args = "{}") {
  return R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + command + R"(","args":)" + args + "}";
}

class AppExitE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = ProgramProcess::missing_for_e2e("app_exit.secret_service")) GTEST_SKIP() << *missing;
    (void)ProgramProcess::folders_below(temp.path());
  }

  std::map<std::string, std::string> env() const { return ProgramProcess::folders_below(temp.path()); }
  std::string log_text() const { return file_text(temp / "state" / "com.palisor.app" / "Palisor.log"); }

  // The test program whose every pool thread is held (`mode`: until-stop or forever), its window
  // line read and its pools seen full.
  std::unique_ptr<ProgramProcess> start_with_pools_held(const std::string& mode) const {
    const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
    const stdfs::path program = bin != nullptr ? stdfs::path(bin) / "download_program" : stdfs::path();
    auto environment = env();
    environment["PALISOR_TEST_HOLD_POOLS"] = mode;
    auto started = std::make_unique<ProgramProcess>(
        std::vector<std::string>{"--headless"}, environment, temp / "held.err",
        ProgramProcess::in_place_of(program));
    KillAfter bound(started->pid(), kFaultBound);
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
      if (auto line = started->next_line()) lines.push_back(*line);
    }
    const std::vector<std::string> expected = {kMainWindowLine, R"({"event":"test:pools-held","payload":null})"};
    EXPECT_EQ(lines, expected) << started->error_text();
    return started;
  }

  // The test program on fresh folders, its window line read (null when it did not come).
  std::unique_ptr<ProgramProcess> start_test_program() {
    for (const char* folder : {"data", "state"}) {
      stdfs::remove_all(temp / folder);
      stdfs::create_directories(temp / folder);
    }
    stdfs::remove(temp / "test.err");  // so that a line looked for there is this start's
    const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
    const stdfs::path program = bin != nullptr ? stdfs::path(bin) / "download_program" : stdfs::path();
    auto started = std::make_unique<ProgramProcess>(
        std::vector<std::string>{"--headless"}, env(), temp / "test.err",
        ProgramProcess::in_place_of(program));
    const auto window = started->next_line();
    EXPECT_EQ(window, kMainWindowLine) << started->error_text();
    return window == kMainWindowLine ? std::move(started) : nullptr;
  }

  // Waits until the slow command has begun to hold the main thread.
  static bool main_thread_held(const ProgramProcess& program) {
    const auto start = std::chrono::steady_clock::now();
    while (program.error_text().find("[test] the main thread is held") == std::string::npos) {
      if (since(start) > kFaultBound) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Counts the program's starts in its log.
  std::size_t starts_logged() const {
    const std::string log = log_text();
    std::size_t count = 0;
    for (std::size_t at = log.find("starting with the headless shell"); at != std::string::npos;
         at = log.find("starting with the headless shell", at + 1)) {
      ++count;
    }
    return count;
  }

  testing::TempDir temp;
};

TEST_F(AppExitE2eTest, AnExitRequestNobodyAcknowledgedEndsTheProgramAfterThreeSeconds) {
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  // The first request is acknowledged, the second is not: only the second's watchdog quits. The
  // acknowledgement goes in the same write as its request, so the loop reads it right after and
  // no round trip of the test has to fit in the watchdog's 3 s.
  program.send(call_line(1, "request_app_exit") + "\n" + call_line(2, "ack_exit_request"));
  EXPECT_EQ(program.next_line(), R"({"event":"app-exit-requested","payload":null})");
  EXPECT_EQ(program.next_line(), R"({"reply":1,"ok":null})");
  EXPECT_EQ(program.next_line(), R"({"reply":2,"ok":null})");
  program.send(call_line(3, "request_app_exit"));
  EXPECT_EQ(program.next_line(), R"({"event":"app-exit-requested","payload":null})");
  EXPECT_EQ(program.next_line(), R"({"reply":3,"ok":null})");
  EXPECT_EQ(program.next_line(), R"({"exit":0})");  // the input is still open: the watchdog ended it
  program.finish();
  EXPECT_EQ(program.exit_code(), 0);
  const std::string log = log_text();
  const std::string warning = "[palisor_lib::app_exit][WARN] [app_exit] the window did not answer the exit request; quitting";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning));  // once: the acknowledged request's watchdog did nothing
}

TEST_F(AppExitE2eTest, QuitAppChecksItsArgumentAndAnswersBeforeTheProgramEnds) {
  const stdfs::path voice_temp = temp / "data" / "com.palisor.app" / "voice-temp";
  stdfs::create_directories(voice_temp);
  put_file(voice_temp / "palisor_dictation_left.wav", "RIFF");
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  EXPECT_FALSE(stdfs::exists(voice_temp / "palisor_dictation_left.wav"));  // swept by the start
  put_file(voice_temp / "palisor_dictation_later.wav", "RIFF");
  program.send(call_line(1, "quit_app"));
  EXPECT_EQ(program.next_line(),
            R"({"reply":1,"err":"invalid args `install` for command `quit_app`: command quit_app missing required key install"})");
  program.send(call_line(2, "quit_app", R"({"install":"yes"})"));
  const std::string refused = program.next_line().value_or("");
  EXPECT_THAT(refused, ::testing::StartsWith(R"({"reply":2,"err":"invalid args `install` for command `quit_app`: )"));
  EXPECT_TRUE(stdfs::exists(voice_temp / "palisor_dictation_later.wav"));  // nothing stopped

  program.send(call_line(3, "quit_app", R"({"install":false})"));
  EXPECT_EQ(program.next_line(), R"({"reply":3,"ok":null})");
  EXPECT_EQ(program.next_line(), R"({"exit":0})");
  program.finish();
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_FALSE(stdfs::exists(voice_temp / "palisor_dictation_later.wav"));  // swept as the children stopped
}

TEST_F(AppExitE2eTest, RestartAppStartsTheSameProcessAgainOnTheSameData) {
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  const pid_t pid = program.pid();
  program.send(call_line(1, "set_setting", R"({"key":"theme","value":"dark"})"));
  EXPECT_EQ(program.next_line(), R"({"reply":1,"ok":null})");

  program.send(call_line(2, "restart_app", R"({"install":true})"));  // no downloaded package: a plain restart
  EXPECT_EQ(program.next_line(), R"({"reply":2,"ok":null})");
  EXPECT_EQ(program.next_line(), R"({"restarting":true})");
  EXPECT_EQ(program.next_line(), kMainWindowLine);
  // The same process, started again with the same arguments.
  std::string cmdline = file_text("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline, ProgramProcess::program_path().string() + std::string("\0--headless\0", 12));
  program.send(call_line(3, "get_setting", R"({"key":"theme"})"));
  EXPECT_EQ(program.next_line(), R"({"reply":3,"ok":"dark"})");
  EXPECT_EQ(program.finish(), (std::vector<std::string>{R"({"exit":0})"}));
  EXPECT_EQ(program.exit_code(), 0);
  // Neither image reported a failure (the keyring's daemon may write its own lines there).
  EXPECT_EQ(own_error_lines(program.error_text()), std::vector<std::string>{}) << program.error_text();
}

// Every thread of both pools is held by a job that ends at the program's stop: the exit's path
// queues behind none of them. Each row ends the program and the held jobs end at its stop.
TEST_F(AppExitE2eTest, WithEveryPoolThreadHeldTheExitStillEndsTheProgram) {
  struct Row {
    const char* name;
    std::vector<std::string> input;     // sent one after the other
    std::vector<std::string> expected;  // the lines that follow, the last one the image's last
  };
  const std::vector<Row> rows = {
      {"quit_app", {call_line(1, "quit_app", R"({"install":false})")}, {R"({"reply":1,"ok":null})", R"({"exit":0})"}},
      {"restart_app",
       {call_line(1, "restart_app", R"({"install":false})")},
       {R"({"reply":1,"ok":null})", R"({"restarting":true})"}},
      {"the page's acknowledgement, then quit_app",
       {call_line(1, "request_app_exit") + "\n" + call_line(2, "ack_exit_request"),
        call_line(3, "quit_app", R"({"install":false})")},
       {R"({"event":"app-exit-requested","payload":null})", R"({"reply":1,"ok":null})", R"({"reply":2,"ok":null})",
        R"({"reply":3,"ok":null})", R"({"exit":0})"}},
      {"the menu's Exit with a silent page",
       {R"({"menu":"app.quit"})"},
       {R"({"event":"app-exit-requested","payload":null})", R"({"exit":0})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* folder : {"data", "state"}) stdfs::remove_all(temp / folder);
    for (const char* folder : {"data", "state"}) stdfs::create_directories(temp / folder);
    auto program = start_with_pools_held("until-stop");
    if (HasFailure()) return;
    KillAfter bound(program->pid(), kFaultBound);
    const auto asked = std::chrono::steady_clock::now();
    for (const std::string& line : row.input) program->send(line);
    std::vector<std::string> lines;
    while (lines.size() < row.expected.size()) {
      auto line = program->next_line();
      if (!line) break;
      lines.push_back(*line);
    }
    const auto last_line_at = since(asked);
    ASSERT_EQ(lines, row.expected) << "the exit did not end the program while the pools were full\n"
                                   << program->error_text();
    if (std::string(row.name) == "restart_app") {
      // The old image ends, up to the new image's first record; what follows (the keyring, the
      // database) is waited for too.
      const auto restarting = std::chrono::steady_clock::now();
      while (starts_logged() < 2 && since(restarting) < kFaultBound) std::this_thread::sleep_for(10ms);
      const auto old_image_end = since(restarting);
      EXPECT_EQ(starts_logged(), 2u) << "the new image never started after the restarting line";
      const auto window = program->next_line();
      EXPECT_EQ(window, kMainWindowLine) << program->error_text();
      std::printf("figure: pools held, %s: last line %lld ms, old image's end %lld ms, new window %lld ms\n", row.name,
                  static_cast<long long>(last_line_at.count()), static_cast<long long>(old_image_end.count()),
                  static_cast<long long>(since(asked).count()));
      bound.cancel();
      program->finish();
    } else {
      const auto exit_line = std::chrono::steady_clock::now();
      bound.cancel();
      EXPECT_TRUE(program->ended_within(kFaultBound)) << "the process did not end after its exit line\n"
                                                      << program->error_text();
      std::printf("figure: pools held, %s: exit line %lld ms after the input, process end %lld ms after it\n", row.name,
                  static_cast<long long>(last_line_at.count()), static_cast<long long>(since(exit_line).count()));
      EXPECT_EQ(program->exit_code(), 0);
      bound.cancel();
      program->finish();
    }
    // The held jobs ended at the program's stop: none was still running at the bound.
    EXPECT_EQ(log_text().find("the test program's held"), std::string::npos) << log_text();
  }
}

// Jobs that never see the stop: the process still ends by itself, after its exit line, with a
// record that names them.
TEST_F(AppExitE2eTest, JobsThatNeverEndDoNotHoldTheEnd) {
  auto program = start_with_pools_held("forever");
  if (HasFailure()) return;
  KillAfter bound(program->pid(), kFaultBound);
  program->send(call_line(1, "quit_app", R"({"install":false})"));
  EXPECT_EQ(program->next_line(), R"({"reply":1,"ok":null})");
  EXPECT_EQ(program->next_line(), R"({"exit":0})");
  const auto exit_line = std::chrono::steady_clock::now();
  bound.cancel();
  EXPECT_TRUE(program->ended_within(kFaultBound)) << "the jobs that ignore the stop held the process\n"
                                                  << program->error_text();
  std::printf("figure: jobs that never end: process end %lld ms after the exit line\n",
              static_cast<long long>(since(exit_line).count()));
  program->finish();
  EXPECT_EQ(program->exit_code(), 0);
  EXPECT_NE(log_text().find("still running: the test program's held"), std::string::npos) << log_text();
}

// A logout sends SIGTERM and SIGHUP together: one exit, with its exit line and code 0, in either
// order; so does any other pair of different termination signals.
TEST_F(AppExitE2eTest, TwoDifferentSignalsTogetherAreOneExit) {
  const std::pair<int, int> pairs[] = {{SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}, {SIGINT, SIGTERM}};
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
    ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
    ASSERT_EQ(program.next_line(), kMainWindowLine);
    KillAfter bound(program.pid(), kFaultBound);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid(), first), 0);
    ASSERT_EQ(::kill(program.pid(), second), 0);
    EXPECT_EQ(program.next_line(), R"({"exit":0})") << program.error_text();
    bound.cancel();
    EXPECT_TRUE(program.ended_within(kFaultBound)) << "the process did not end after its exit line";
    std::printf("figure: %s then %s: process end %lld ms after the signals\n", strsignal(first), strsignal(second),
                static_cast<long long>(since(sent).count()));
    bound.cancel();
    program.finish();
    EXPECT_EQ(program.exit_code(), 0);
  }
}

// Nobody reads the program's output: once the pipe is full its loop waits for room. A SIGTERM
// still ends the process by itself (its exit line, which the output cannot take, is dropped).
TEST_F(AppExitE2eTest, ASignalEndsAProgramWhoseOutputNobodyReads) {
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  std::string snapshots;
  for (int i = 0; i < 200; ++i) snapshots += std::string(R"({"menu_snapshot":true})") + (i < 199 ? "\n" : "");
  program.send(snapshots);
  const auto sent = std::chrono::steady_clock::now();
  // A pipe holds 64 KiB in 16 pages; the answers come to about 600 KB, each of its 2.9 KB lines
  // written whole in a page of its own.
  constexpr int kFull = 40 << 10;
  while (unread_output(program.pid()) < kFull && since(sent) < kFaultBound) std::this_thread::sleep_for(10ms);
  ASSERT_GE(unread_output(program.pid()), kFull) << "the program's output never filled";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(program.ended_within(kFaultBound)) << "the process waited for its unread output\n"
                                                 << program.error_text();
  std::printf("figure: SIGTERM with the output unread: process end %lld ms after the signal\n",
              static_cast<long long>(since(signalled).count()));
  program.finish();
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_NE(log_text().find("[app] SIGTERM received; ending the program"), std::string::npos) << log_text();
}

TEST_F(AppExitE2eTest, ACommandHoldingTheMainThreadDoesNotHoldTheEnd) {
  struct Row {
    const char* name;
    int signal;          // sent, or 0
    std::string line;    // sent, or empty
  };
  const std::vector<Row> rows = {
      {"SIGTERM", SIGTERM, ""},
      {"exit_request", 0, R"({"exit_request": true})"},
      {"quit_app", 0, call_line(2, "quit_app", R"({"install":false})")},
  };
  // The command sleeps, or writes and syncs a file all the while as a large deletion does.
  for (const std::string work : {"sleep", "disk"})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", the held command's work: " + work);
    auto program = start_test_program();
    ASSERT_TRUE(program);
    program->send(call_line(1, "test_hold_main_thread",
                            "{\"ms\":" + std::to_string(kHoldMs) + ",\"work\":\"" + work + "\"}"));
    ASSERT_TRUE(main_thread_held(*program)) << program->error_text();
    const auto asked = std::chrono::steady_clock::now();
    if (row.signal != 0) {
      ASSERT_EQ(::kill(program->pid(), row.signal), 0);
    } else {
      program->send(row.line);
    }
    const pid_t pid = program->pid();
    EXPECT_TRUE(program->ended_within(kFaultBound)) << "the slow command held the end\n" << program->error_text();
    std::printf("figure: %s while a command holds the main thread (%s): process gone %lld ms after it\n", row.name,
                work.c_str(), static_cast<long long>(since(asked).count()));
    program->finish();
    // The end the guard forced left the holder's note, as an end on the main thread does: a later
    // start beside a process that still holds the locks is told that it is ending.
    const auto note = nlohmann::json::parse(
        file_text(temp / "data" / "com.palisor.app" / std::string(startup::kEndingNoteName)), nullptr, false);
    EXPECT_TRUE(note.is_object() && note.value("pid", 0L) == static_cast<long>(pid)) << "the forced end left no note";
    EXPECT_EQ(program->exit_code(), 0);
    const std::string log = log_text();
    EXPECT_NE(log.find("at its bound of 4300 ms with its main thread still busy"), std::string::npos)
        << log << program->error_text();
    EXPECT_NE(log.find("still running: command test_hold_main_thread of window main, which holds the main thread"),
              std::string::npos)
        << log;
  }
}

TEST_F(AppExitE2eTest, PastTheOpenCallsLimitACallIsAnsweredAtOnceAndTheExitIsStillTaken) {
  auto program = start_test_program();
  ASSERT_TRUE(program);
  std::string open;
  for (int id = 1; id <= 64; ++id) open += call_line(id, "test_open_call") + "\n";
  program->send(open + call_line(65, "test_open_call") + "\n" + call_line(66, "ack_exit_request"));
  EXPECT_EQ(program->next_line(kFaultBound),
            R"({"reply":65,"err":"command test_open_call was not run: 64 calls are waiting for their answers; )"
            R"(send it again once one of them is answered"})");
  EXPECT_EQ(program->next_line(kFaultBound), R"({"reply":66,"ok":null})");
  const auto asked = std::chrono::steady_clock::now();
  program->send(R"({"exit_request": true})");
  std::size_t ended_unanswered = 0;
  std::optional<std::string> line;
  while ((line = program->next_line(kFaultBound)) && line->find("ended without an answer") != std::string::npos) {
    ++ended_unanswered;
  }
  EXPECT_EQ(ended_unanswered, 64u);
  EXPECT_EQ(line, R"({"exit":0})") << program->error_text();
  EXPECT_TRUE(program->ended_within(kFaultBound));
  std::printf("figure: exit_request with 64 calls open: process gone %lld ms after it\n", static_cast<long long>(since(asked).count()));
  program->finish();
  EXPECT_EQ(program->exit_code(), 0);
}

// Lines of 3000 bytes (several to one write of the batch) and of 20000 (more than a pipe takes at
// once) fill the pipe; after the SIGTERM nothing more is read until the process has gone.
TEST_F(AppExitE2eTest, ASignalWithTheOutputFullLeavesOnlyWholeLines) {
  auto program = start_test_program();
  ASSERT_TRUE(program);
  program->send(call_line(1, "test_emit", R"({"count":400,"bytes":3000})") + "\n" +
                call_line(2, "test_emit", R"({"count":40,"bytes":20000})") + "\n" +
                call_line(3, "test_emit", R"({"count":400,"bytes":3000})"));
  const auto sent = std::chrono::steady_clock::now();
  constexpr int kFull = 40 << 10;  // lines that go whole fill a page each: 16 of 3000 bytes fill it
  while (unread_output(program->pid()) < kFull && since(sent) < kFaultBound) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(unread_output(program->pid()), kFull) << "the program's output never filled";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_TRUE(program->ended_within(kFaultBound)) << program->error_text();
  std::printf("figure: SIGTERM with the output full: process gone %lld ms after it\n", static_cast<long long>(since(signalled).count()));
  std::size_t lines = 0;
  while (auto line = program->next_line(kFaultBound)) {
    ++lines;
    EXPECT_TRUE(nlohmann::json::accept(*line)) << "line " << lines << " is not whole: ..."
                                               << line->substr(line->size() > 80 ? line->size() - 80 : 0);
  }
  EXPECT_GT(lines, 0u);
  program->finish();
  EXPECT_EQ(program->exit_code(), 0);
  EXPECT_NE(log_text().find("dropped whole"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace palisor
