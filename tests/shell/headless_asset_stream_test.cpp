// The headless shell sends a file's answer as it reads it: the whole of a 300 MB recording goes
// out through the pipe in one line while the shell holds one piece of it at a time.
#include "app/embedded_assets.hpp"
#include "app/shell_services.hpp"
#include "core/config.hpp"
#include "platform/shell/headless_shell.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace palisor::shell {
namespace {

namespace stdfs = std::filesystem;

// One figure of this process's /proc/self/status in KiB (VmRSS now, VmHWM the peak since the
// peak was last reset through clear_refs).
long own_status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Reads the shell's output as it comes, keeping of each line only its first bytes, its last bytes
// and its length, so the reader itself holds next to nothing.
class LineSummaries {
 public:
  struct Line {
    std::string head, tail;
    std::size_t length = 0;
  };

  explicit LineSummaries(int fd) : thread_([this, fd] { drain(fd); }) {}
  ~LineSummaries() { thread_.join(); }  // the writer's end must be closed first

  // The summary of line `index` (from 0), once it is whole.
  Line wait_for(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lines_.size() > index || ended_; });
    return lines_.size() > index ? lines_[index] : Line{};
  }

 private:
  void drain(int fd) {
    std::vector<char> chunk(1 << 16);
    Line current;
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view part = rest.substr(0, end);
        current.head.append(part.substr(0, 256 - std::min<std::size_t>(current.head.size(), 256)));
        current.tail = (current.tail + std::string(part.substr(part.size() - std::min<std::size_t>(part.size(), 16))));
        if (current.tail.size() > 16) current.tail.erase(0, current.tail.size() - 16);
        current.length += part.size();
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::exchange(current, Line{}));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;  // guarded by mutex_
  bool ended_ = false;       // guarded by mutex_
  std::thread thread_;
};

TEST(HeadlessAssetStreamTest, AWholeLargeRecordingIsSentWithoutBeingHeld) {
  testing::TempDir dir;
  const stdfs::path interviews = dir / "com.palisor.app" / "palisor-data" / "interviews";
  stdfs::create_directories(interviews);
  // 300 MB, sparse but for its first and last three bytes.
  const stdfs::path recording = interviews / "long.webm";
  {
    std::ofstream out(recording, std::ios::binary);
    out << "MAR";
    out.seekp(299'999'997);
    out << "END";
  }
  ASSERT_EQ(stdfs::file_size(recording), 300'000'000u);

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const config::AppContext context = config::generated_context(
      std::shared_ptr<const config::AssetTable>(std::shared_ptr<void>(), &app::embedded_assets()));
  auto shell = std::make_unique<HeadlessShell>(in[0], out[1], app::shell_services(context, dir / "com.palisor.app"));
  auto lines = std::make_unique<LineSummaries>(out[0]);
  WindowSpec window;
  window.label = "main";
  window.page = "index.html";
  ASSERT_TRUE(shell->create_window(window));
  lines->wait_for(0);
  std::thread loop([&] { shell->run_event_loop(); });

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again
  const long before = own_status_kib("VmRSS");
  const std::string request =
      R"({"request": 1, "window": "main", "url": "asset://localhost)" + recording.string() + "\"}\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const LineSummaries::Line answer = lines->wait_for(1);
  const long peak = own_status_kib("VmHWM");

  const std::string head = R"({"response":1,"status":200,"headers":{"Content-Type":"application/octet-stream",)"
                           R"("Accept-Ranges":"bytes"},"body_b64":")";
  EXPECT_EQ(answer.head.substr(0, head.size() + 4), head + "TUFS");  // "MAR"
  EXPECT_EQ(answer.tail.substr(answer.tail.size() - 6), "RU5E\"}");   // "END"
  EXPECT_EQ(answer.length, head.size() + 400'000'000 + 2);
  EXPECT_LT(peak - before, 16 * 1024) << "the shell grew by " << (peak - before) << " KiB";

  ::close(in[1]);  // the end of the input ends the loop
  loop.join();
  shell.reset();
  ::close(out[1]);
  lines.reset();
  ::close(out[0]);
  ::close(in[0]);
}

}  // namespace
}  // namespace palisor::shell
