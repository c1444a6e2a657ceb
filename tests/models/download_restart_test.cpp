// A download killed with SIGKILL in the middle of its transfer and started again: the checkpoint
// always parses, the second run says "resuming", fetches only the ranges the checkpoint lacks and
// ends with the right file. The download runs in its own program (tests/fixtures/download_driver).
#include "loopback_server.hpp"
#include "models/chunk_transfer.hpp"
#include "models/file_integrity.hpp"
#include "models/part_manifest.hpp"
#include "download_fixture.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace palisor::models {
namespace {

using namespace std::chrono_literals;

// Gives an empty path when the variable is unset, which the test reports before it tries to start
// anything.
std::filesystem::path driver_path() {
  const char* dir = std::getenv("PALISOR_TEST_BIN_DIR");
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir) / "download_driver";
}

// Starts the driver with XDG_DATA_HOME set and its output in `output`.
pid_t start_driver(const std::vector<std::string>& args, const std::filesystem::path& data_home,
                   const std::filesystem::path& output) {
  // The inherited XDG_DATA_HOME is left out below, so the child finds one value for it, the test's
  // folder.
  std::vector<std::string> env_text{"XDG_DATA_HOME=" + data_home.string()};
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: a later emplace_back could move the strings
  // and leave them dangling. The same holds for argv_text below, and both pointer arrays must end
  // with a null.
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{driver_path().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 goes to the file; the driver's error output stays with the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not search PATH, so argv[0] has to be the
  // driver's full path.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}


TEST(ModelDownloadRestart, KilledMidTransferThenResumed) {
  ASSERT_FALSE(driver_path().empty()) << "PALISOR_TEST_BIN_DIR is not set";
  constexpr std::size_t kSize = 21 * 1024 * 1024;  // four chunks
  const std::string bytes = palisor::testing::pattern_bytes(kSize, 7);
  const std::string digest = testing::sha256_hex(bytes);
  palisor::testing::LoopbackServer server;
  server.put("m.gguf", bytes);
  // Slows the server so that the loop below can catch the transfer partway; it is lifted before
  // the second run.
  server.set_throttle(16 * 1024, 2000);
  palisor::testing::TempDir temp;
  const auto data_home = temp.path();
  const auto models = data_home / "com.palisor.app" / "models";
  const auto checkpoint = models / "driver-base.gguf.part.json";
  const std::vector<std::string> args{server.url("m.gguf"), std::to_string(kSize), digest};

  const pid_t first = start_driver(args, data_home, temp.path() / "first.txt");
  ASSERT_GT(first, 0);
  // Kill once a checkpoint names some bytes; read it over and over meanwhile: it always parses.
  PartManifest seen;
  bool killed = false;
  // At most 4000 turns of 5 ms, so about 20 seconds at the least before the test gives up on the
  // kill.
  for (int i = 0; i < 4000 && !killed; ++i) {
    std::this_thread::sleep_for(5ms);
    if (!std::filesystem::exists(checkpoint)) continue;
    auto read = read_part_manifest(checkpoint);
    ASSERT_TRUE(read) << palisor::testing::read_file_text(checkpoint);
    std::uint64_t sum = 0;
    for (auto written : read->written) sum += written;
    // Waiting for more than 2 MiB of the 21 makes sure the second run has something to resume.
    if (sum > 2 * 1024 * 1024) {
      ::kill(first, SIGKILL);
      killed = true;
    }
  }
  ASSERT_TRUE(killed);
  int status = 0;
  ::waitpid(first, &status, 0);
  // Shows that the signal ended the driver; a normal exit would mean the download was over before
  // the kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Read again now that the process is gone: it may have replaced the checkpoint between the
  // loop's last read and the kill, and the second run starts from this one.
  auto stored = read_part_manifest(checkpoint);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->written.size(), 4u);
  std::uint64_t resumed = 0;
  for (auto written : stored->written) resumed += written;

  // The number of requests so far is also the index of the second run's first entry in ranges().
  const std::size_t before = server.requests();
  server.set_throttle(0, 0);
  const pid_t second = start_driver(args, data_home, temp.path() / "second.txt");
  ASSERT_GT(second, 0);
  ::waitpid(second, &status, 0);
  const std::string output = palisor::testing::read_file_text(temp.path() / "second.txt");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The resumed sum must be in the very first line, so the driver has to report the stored bytes
  // before any other output.
  EXPECT_TRUE(output.starts_with(fmt::format("status resuming {}\n", resumed))) << output;
  EXPECT_NE(output.find("status complete"), std::string::npos) << output;
  // After the probe, each chunk asks only for what the checkpoint lacks.
  const auto ranges = server.ranges();
  std::vector<std::string> expected{"bytes=0-0"};
  // Skips the probe at index `before`. Both lists are sorted as text because the chunks' requests
  // may arrive in any order.
  std::vector<std::string> asked(ranges.begin() + static_cast<std::ptrdiff_t>(before) + 1, ranges.end());
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> wanted;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto span = chunk_span(i, 4, kSize);
    // A range's end is inclusive: a chunk over bytes 0 to 99 with 40 written asks for bytes=40-99.
    // A chunk already written in full must cause no request.
    if (stored->written[i] < span.length())
      wanted.push_back(fmt::format("bytes={}-{}", span.start + stored->written[i], span.end));
  }
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(ranges[before], "bytes=0-0");
  EXPECT_EQ(asked, wanted);
  // Hashes the file on disk, so a piece resumed at the wrong offset would show here even though
  // the ranges matched.
  EXPECT_EQ(verify_file_sha256(models / "driver-base.gguf").value(), digest);
}

}  // namespace
}  // namespace palisor::models
