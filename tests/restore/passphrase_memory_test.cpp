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

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <thread>

#include "memory_scan.hpp"
#include "restore_world.hpp"

namespace palisor::testing {
namespace {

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
  std::string secret = random_secret();
  MemoryScan scan(masked(secret));

  const std::filesystem::path backup = world.offered("backup.db");
  {
    auto live = world.dbs().state()->main_connection().lock();
    ASSERT_TRUE(live && db::checkpoint_truncate(**live));
  }
  ASSERT_TRUE(backup::write_passphrase_copy(world.live_db(), backup, db::SecretText(secret), backup.parent_path() / ".records"));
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
