// Temporary copies cut off in the built program (ctest runs these inside run_with_secret_service.sh;
// elsewhere they are skipped): a passphrase backup killed in its re-key, a snapshot export killed
// in its flush, and a backup whose bounded end a second Ctrl+C cuts short each leave the full-size
// "<name>.<pid>.<n>.<token>.tmp" (and its journal) beside the user's earlier file; the next start
// removes it, and that file keeps its bytes. A library preloaded into the program holds it in the chosen
// file operation (tests/fixtures/hold_copy_io).
#include "held_copy_env.hpp"
#include "program_process.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using testing::ProgramProcess;
using namespace std::chrono_literals;

constexpr const char* kMainWindowLine =
    R"({"window_created":"main","page":"index.html","title":"Palisor","width":1200.0,"height":800.0,)"
    R"("min_width":680.0,"min_height":540.0,"resizable":true,"centered":true})";
constexpr const char* kPassphrase = "a passphrase long enough";
constexpr const char* kEarlierBytes = "the user's earlier backup, not ours to touch";

std::string leftover_call(int id, const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
  return nlohmann::json{{"call", id}, {"window", "main"}, {"cmd", command}, {"args", args}}.dump();
}

// Waits up to `limit` for `done`, looking again every 10 ms.
template <class Condition>
bool held_eventually(Condition done, std::chrono::milliseconds limit = ProgramProcess::kFaultBound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CopyLeftoversE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = ProgramProcess::missing_for_e2e("backup.secret_service")) GTEST_SKIP() << *missing;
    stdfs::create_directories(out());
  }

  std::map<std::string, std::string> env() const { return ProgramProcess::folders_below(temp.path()); }
  // The program held in `operation` on the copy for "held.db" (see hold_copy_io.c).
  std::map<std::string, std::string> held_env(const std::string& operation) const {
    return testing::with_held_copy(env(), operation, mark());
  }
  stdfs::path mark() const { return temp / "held.mark"; }
  stdfs::path out() const { return temp / "out"; }
  stdfs::path records() const { return temp / "data" / "com.palisor.app" / "unfinished-copies"; }
  std::string log_text() const { return testing::read_file_text(temp / "state" / "com.palisor.app" / "Palisor.log"); }

  // A first start with a student and a manual snapshot; answers the snapshot's file name.
  std::string first_start_with_snapshot() {
    ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
    EXPECT_EQ(program.next_line(), kMainWindowLine);
    program.send(leftover_call(1, "create_student", {{"id", "a1"}, {"name", "Ada"}}));
    EXPECT_EQ(program.next_line(), R"({"reply":1,"ok":null})");
    program.send(leftover_call(2, "create_snapshot_now"));
    const auto reply = nlohmann::json::parse(program.next_line().value_or("null"));
    program.finish();
    EXPECT_EQ(program.exit_code(), 0);
    return reply.is_object() && reply["ok"].is_string() ? stdfs::path(reply["ok"].get<std::string>()).filename().string()
                                                         : std::string();
  }

  testing::TempDir temp;
};

TEST_F(CopyLeftoversE2eTest, ACopyCutByAKillOrASecondCtrlCIsGoneAfterTheNextStartAndTheEarlierFileKeepsItsBytes) {
  const std::string snapshot = first_start_with_snapshot();
  ASSERT_FALSE(snapshot.empty()) << testing::read_file_text(temp / "stderr.txt");
  const stdfs::path destination = out() / "held.db";
  struct Case {
    const char* what;
    const char* operation;  // where the copy is held
    nlohmann::json call;
    std::vector<int> signals;  // sent once the copy is held, each after the program took the one before
  };
  const std::vector<Case> cases = {
      {"a backup killed in its re-key", "rekey",
       {{"cmd", "backup_database"}, {"args", {{"path", destination.string()}, {"passphrase", kPassphrase}}}},
       {SIGKILL}},
      {"an export killed in its flush", "flush",
       {{"cmd", "export_snapshot"},
        {"args", {{"fileName", snapshot}, {"destPath", destination.string()}, {"passphrase", kPassphrase}}}},
       {SIGKILL}},
      {"a backup whose bounded end a second Ctrl+C cuts short", "rekey",
       {{"cmd", "backup_database"}, {"args", {{"path", destination.string()}, {"passphrase", kPassphrase}}}},
       {SIGINT, SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(destination, std::ios::binary | std::ios::trunc) << kEarlierBytes;
    stdfs::remove(mark());
    {
      ProgramProcess program({"--headless"}, held_env(c.operation), temp / "stderr.txt");
      ASSERT_EQ(program.next_line(), kMainWindowLine);
      program.send(leftover_call(1, c.call["cmd"], c.call["args"]));
      ASSERT_TRUE(held_eventually([&] { return stdfs::exists(mark()); })) << "the copy was never held\n" << program.error_text();
      const std::size_t received_before = log_text().size();
      for (std::size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0) {
          // The first signal began the bounded end; the repeat comes while that end still waits.
          ASSERT_TRUE(held_eventually([&] {
            return log_text().find("[app] SIGINT received; ending the program", received_before) != std::string::npos;
          })) << log_text();
        }
        ASSERT_EQ(::kill(program.pid(), c.signals[i]), 0);
      }
      program.finish();
      EXPECT_EQ(program.exit_code(), 128 + c.signals.back());
    }
    // The cut copy is there, full-size, beside the user's file.
    const std::vector<std::string> left = testing::sorted_file_names(out());
    ASSERT_GT(left.size(), 1u) << "nothing was cut off";
    EXPECT_EQ(testing::sorted_file_names(records()).size(), 1u);

    int code = -1;
    EXPECT_EQ(testing::run_to_end({"--headless"}, env(), {}, temp / "stderr.txt", &code),
              (std::vector<std::string>{kMainWindowLine, R"({"exit":0})"}));
    EXPECT_EQ(code, 0);
    EXPECT_THAT(testing::sorted_file_names(out()), ::testing::ElementsAre("held.db")) << "left before the start: " << ::testing::PrintToString(left);
    EXPECT_EQ(testing::read_file_text(destination), kEarlierBytes);
    EXPECT_THAT(testing::sorted_file_names(records()), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace palisor
