// A passphrase sent to the program leaves no copy behind: a passphrase backup is unlocked through
// the headless shell (its line read, the call dispatched, the staged copy opened with the
// passphrase), and once the pending restore that keeps it is dropped no piece of the passphrase is
// found anywhere in this process's writable memory (read through /proc/self/maps and
// /proc/self/mem).
// The passphrase is made at run time and the test keeps it only masked, so the scan finds nothing
// of its own.
#include "backup/passphrase_copy.hpp"
#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "db/checkpoint.hpp"
#include "db/state.hpp"
#include "platform/shell/headless_shell.hpp"
#include "app/shell_services.hpp"
#include "restore/commands.hpp"
#include "restore/pending_restore.hpp"
#include "restore/preview.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "restore_world.hpp"

namespace palisor::testing {
namespace {

constexpr unsigned char kScanMask = 0x5A;
constexpr std::size_t kScanPiece = 16;  // a freed block loses its first 16 bytes to the allocator

// Counts where this process's readable and writable memory holds the first or the last
// kScanPiece bytes of the text whose bytes, each XOR kScanMask, are `masked`. The scan's own
// buffer is mapped apart and skipped.
class MemoryScan {
 public:
  explicit MemoryScan(std::string masked) : masked_(std::move(masked)) {
    buffer_ = static_cast<unsigned char*>(
        ::mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (buffer_ == MAP_FAILED) throw std::runtime_error("mmap");
  }
  ~MemoryScan() { ::munmap(buffer_, kBuffer); }
  MemoryScan(const MemoryScan&) = delete;
  MemoryScan& operator=(const MemoryScan&) = delete;

  std::size_t traces() {
    std::stringstream maps_text;
    maps_text << std::ifstream("/proc/self/maps").rdbuf();
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) throw std::runtime_error("cannot open /proc/self/mem");
    const auto own_begin = reinterpret_cast<std::uintptr_t>(buffer_);
    const auto own_end = own_begin + kBuffer;
    std::size_t found = 0;
    for (std::string line; std::getline(maps_text, line);) {
      unsigned long begin = 0;
      unsigned long end = 0;
      char perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
      if (perms[0] != 'r' || perms[1] != 'w') continue;
      if (own_begin >= begin && own_end <= end) {
        found += scan(mem, begin, own_begin) + scan(mem, own_end, end);
      } else {
        found += scan(mem, begin, end);
      }
    }
    ::close(mem);
    OPENSSL_cleanse(buffer_, kBuffer);
    return found;
  }

 private:
  static constexpr std::size_t kBuffer = 1u << 20;

  // Occurrences in [begin, end), read in pieces that overlap by one piece less a byte.
  std::size_t scan(int mem, std::uintptr_t begin, std::uintptr_t end) {
    std::size_t found = 0;
    for (std::uintptr_t at = begin; at < end;) {
      const std::size_t want = std::min<std::uintptr_t>(kBuffer, end - at);
      const ssize_t got = ::pread(mem, buffer_, want, static_cast<off_t>(at));
      if (got <= 0) break;  // a region that went away or cannot be read
      const auto n = static_cast<std::size_t>(got);
      found += matches(n, 0) + matches(n, masked_.size() - kScanPiece);
      if (at + n >= end || n < kScanPiece) break;
      at += n - (kScanPiece - 1);
    }
    return found;
  }

  // Occurrences in the buffer's first `n` bytes of the piece of the text that starts at `from`.
  std::size_t matches(std::size_t n, std::size_t from) const {
    std::size_t found = 0;
    const auto first = static_cast<unsigned char>(masked_[from] ^ kScanMask);
    for (std::size_t i = 0; i + kScanPiece <= n;) {
      const void* hit = std::memchr(buffer_ + i, first, n - kScanPiece + 1 - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer_);
      std::size_t k = 1;
      while (k < kScanPiece && (buffer_[i + k] ^ kScanMask) == static_cast<unsigned char>(masked_[from + k])) ++k;
      if (k == kScanPiece) ++found;
      ++i;
    }
    return found;
  }

  std::string masked_;
  unsigned char* buffer_;
};

bool write_line_whole(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The next output line of the shell.
std::string next_output_line(int fd, std::string& pending) {
  for (;;) {
    if (const auto newline = pending.find('\n'); newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(PassphraseMemoryTest, AnUnlockThroughTheShellLeavesNoCopyOfThePassphrase) {
  RestoreWorld world;
  // "scan-" and 40 random hexadecimal digits, written once into a buffer of their final size.
  std::string secret;
  secret.reserve(64);
  secret = "scan-";
  unsigned char random[20];
  ASSERT_EQ(RAND_bytes(random, sizeof random), 1);
  for (unsigned char byte : random) {
    secret.push_back("0123456789abcdef"[byte >> 4]);
    secret.push_back("0123456789abcdef"[byte & 0x0F]);
  }
  OPENSSL_cleanse(random, sizeof random);
  std::string masked = secret;
  for (char& c : masked) c = static_cast<char>(c ^ kScanMask);
  MemoryScan scan(masked);

  const std::filesystem::path backup = world.offered("backup.db");
  {
    auto live = world.dbs().state()->main_connection().lock();
    ASSERT_TRUE(live && db::checkpoint_truncate(**live));
  }
  ASSERT_TRUE(backup::write_passphrase_copy(world.live_db(), backup, db::SecretText(secret)));
  auto locked = restore::preview_restore_file(world.live_db(), backup, world.io());
  ASSERT_FALSE(locked.has_value());
  ASSERT_TRUE(locked.error().token.has_value());
  const std::string token = *locked.error().token;

  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto shell = std::make_shared<shell::HeadlessShell>(in[0], out[1], shell::ShellServices{.base64 = app::core_base64_codec()});
  auto runtime = std::make_shared<Runtime>(world.clock(), RuntimeOptions{1, 1});
  auto registry = std::make_shared<StateRegistry>();
  registry->manage(world.dbs().state());
  Dispatcher dispatcher(std::make_shared<const CommandTable>(restore::restore_commands(world.io())),
                        AppHandle(registry, shell, runtime, std::make_shared<const config::AppContext>()));
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  shell->set_handlers(std::move(handlers));
  shell::WindowSpec window;
  window.label = "main";
  ASSERT_TRUE(shell->create_window(window));
  std::thread loop([&] { shell->run_event_loop(); });
  std::string pending;
  EXPECT_EQ(next_output_line(out[0], pending).rfind(R"({"window_created":"main")", 0), 0u);

  {
    const std::string head = R"({"call":1,"window":"main","cmd":"unlock_pending_restore","args":{"token":")" + token +
                             R"(","passphrase":")";
    std::string line;
    line.reserve(head.size() + secret.size() + 4);
    line.append(head).append(secret).append("\"}}\n");
    OPENSSL_cleanse(secret.data(), secret.capacity());
    ASSERT_TRUE(write_line_whole(in[1], line));
    OPENSSL_cleanse(line.data(), line.capacity());
  }
  const std::string unlocked = next_output_line(out[0], pending);
  EXPECT_EQ(unlocked, R"({"reply":1,"ok":{"studentCount":2,"sessionCount":3,"schemaVersion":57,"token":")" + token + "\"}}");
  // The pending restore holds the passphrase until it is installed or dropped: that one copy, its
  // first and its last piece, is all the scan finds.
  EXPECT_EQ(scan.traces(), 2u);
  // Dropped here rather than through another line, whose reading could reuse and overwrite the
  // very blocks a careless reading of the first line left behind.
  ASSERT_TRUE(restore::discard_pending_restore());
  EXPECT_EQ(scan.traces(), 0u);

  ::close(in[1]);
  loop.join();
  runtime->shutdown();
  shell->set_handlers({});  // the dispatcher's handle holds the shell
  shell.reset();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace palisor::testing
