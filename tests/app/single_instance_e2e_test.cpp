// Two real programs on one data folder: the second start, with other arguments and from another
// folder, hands its launch over and ends without a log record; the first brings its window
// forward. A first copy killed with SIGKILL leaves nothing that stops the next start from
// becoming first.
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using testing::ProgramProcess;

constexpr const char* kRecoveryWindowLine =
    R"({"window_created":"recovery","page":"recovery.html","title":"Palisor","width":560.0,"height":440.0,)"
    R"("min_width":null,"min_height":null,"resizable":false,"centered":true})";
constexpr const char* kHandedOver = R"({"handed_over":true})";
constexpr const char* kHandoverNotice =
    "palisor: Palisor is already running for this data folder; this start handed its launch over to it and ends "
    "without reading its input, so no call sent to this start is answered";

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SingleInstanceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    for (const char* folder : {"data", "state", "run", "elsewhere"}) stdfs::create_directories(temp / folder);
    ::chmod((temp / "run").c_str(), 0700);
  }

  // No Secret Service answers on this bus, so a first copy shows the recovery window.
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (temp / "data").string()},
            {"XDG_STATE_HOME", (temp / "state").string()},
            {"XDG_RUNTIME_DIR", (temp / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  }
  stdfs::path log_file() const { return temp / "state" / "com.palisor.app" / "Palisor.log"; }

  // A second start with other arguments, from another working folder, to its end.
  std::vector<std::string> second_start(const std::string& name, int& code) {
    ProgramProcess second({"--headless", "--open", "/home/ada/notes.txt"}, env(), temp / (name + ".err"),
                          {"/bin/sh", "-c", "cd '" + (temp / "elsewhere").string() + "' && exec \"$0\" \"$@\""});
    auto lines = second.finish();
    code = second.exit_code();
    // One line says so: the headless start reads none of its input.
    EXPECT_EQ(second.error_text(), std::string(kHandoverNotice) + "\n");
    return lines;
  }

  testing::TempDir temp;
};

TEST_F(SingleInstanceE2eTest, ASecondStartHandsOverAndTheFirstBringsItsWindowForward) {
  ProgramProcess first({"--headless"}, env(), temp / "first.err");
  ASSERT_EQ(first.next_line(), kRecoveryWindowLine);
  const std::string log_before = read_text(log_file());

  int code = -1;
  EXPECT_EQ(second_start("second", code), (std::vector<std::string>{kHandedOver}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(first.next_line(), R"({"window_unminimized":"recovery"})");
  EXPECT_EQ(first.next_line(), R"({"window_shown":"recovery"})");
  EXPECT_EQ(first.next_line(), R"({"window_focused":"recovery"})");
  EXPECT_EQ(read_text(log_file()), log_before);  // neither copy logged the handover

  // A copy killed outright leaves its socket and lock file behind; the next start is first.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.finish();
  EXPECT_EQ(first.exit_code(), 128 + SIGKILL);
  ProgramProcess next({"--headless"}, env(), temp / "next.err");
  ASSERT_EQ(next.next_line(), kRecoveryWindowLine);
  EXPECT_EQ(second_start("third", code), (std::vector<std::string>{kHandedOver}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(next.next_line(), R"({"window_unminimized":"recovery"})");
  EXPECT_EQ(next.finish(), (std::vector<std::string>{R"({"window_shown":"recovery"})",
                                                     R"({"window_focused":"recovery"})", R"({"exit":0})"}));
  EXPECT_EQ(next.exit_code(), 0);

  // Without a running copy, an unknown option is refused as before.
  ProgramProcess refused({"--headless", "--open"}, env(), temp / "refused.err");
  EXPECT_TRUE(refused.finish().empty());
  EXPECT_EQ(refused.exit_code(), 2);
}

}  // namespace
}  // namespace palisor
