// The built program's output at its exit, read by a slow reader: a page's request of a recording
// larger than the reader takes within the exit's output wait, then an exit request. The answer is
// cut and closed by a line feed, its refusal follows in the form of a page's answer, and the exit
// line comes last; the log says so. The program runs without a Secret Service (its recovery
// window, whose pages' requests are answered all the same).
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ProgramProcess;

std::string whole_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the program's standard output through a read end of its own, 512 bytes and then a pause
// of a millisecond at a time (the reader's pace, not a wait for anything; a page of the pipe frees
// every 8 reads), until the program has closed it; a fault bound ends a read that never ends.
std::string read_slowly(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "the program's output cannot be opened";
    return {};
  }
  const auto bound = std::chrono::steady_clock::now() + ProgramProcess::kFaultBound;
  std::string text;
  char chunk[512];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) == 0 && std::chrono::steady_clock::now() < bound) continue;
    const ssize_t n = std::chrono::steady_clock::now() < bound ? ::read(fd, chunk, sizeof chunk) : -1;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now(), bound) << "the program's output stayed open";
  return text;
}

TEST(ExitOutputE2eTest, ASlowReaderGetsTheCutAnswerClosedThenItsRefusalAndTheExitLineLast) {
  if (ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
  testing::TempDir temp;
  const stdfs::path interviews = temp / "data" / "com.palisor.app" / "palisor-data" / "interviews";
  stdfs::create_directories(interviews);
  stdfs::create_directories(temp / "state");
  // 24 MB, 32 MB as Base64: the 60 MiB the ending output keeps hold it, a reader of at most
  // 512 KB a second does not take it within the 2 s of the exit's output wait.
  const stdfs::path recording = interviews / "i1.webm";
  std::ofstream(recording, std::ios::binary) << std::string(24'000'000, 'r');
  ProgramProcess program({"--headless"},
                         {{"XDG_DATA_HOME", (temp / "data").string()},
                          {"XDG_STATE_HOME", (temp / "state").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                         temp / "program.err");
  ASSERT_TRUE(program.line_starting(R"({"window_created":"recovery")")) << program.error_text();
  program.send(json({{"request", 1}, {"window", "recovery"}, {"url", "asset://localhost" + recording.string()}}).dump() +
               "\n" + R"({"exit_request":true})");
  const std::string text = read_slowly(program.pid());
  program.finish();
  EXPECT_EQ(program.exit_code(), 0);

  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the output ends inside a line";
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 3u);
  const std::string& cut = lines[lines.size() - 3];
  EXPECT_TRUE(cut.starts_with(R"({"response":1,"status":200,)")) << cut.substr(0, 200);
  EXPECT_FALSE(json::accept(cut)) << "the answer went whole";
  EXPECT_EQ(lines[lines.size() - 2],
            R"({"response":1,"status":503,"headers":{"Content-Type":"text/plain; charset=utf-8"},)"
            R"("body_b64":"UGFsaXNvciBpcyBlbmRpbmc6IHRoZSBhbnN3ZXIgd2FzIG5vdCBzZW50"})");
  EXPECT_EQ(lines.back(), R"({"exit":0})");
  const std::string log = whole_file(temp / "state" / "com.palisor.app" / "Palisor.log");
  EXPECT_NE(log.find("the output did not take 1 line by the end: 1 cut after the head the output took, then "
                     "closed by a line feed, an answer among them, which its refusal answers"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace palisor
