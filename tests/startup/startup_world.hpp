// The world of the start-up tests: a temporary per-user data base folder named through an injected
// environment, an in-memory credential store, a fault-injecting file layer, a scriptable lock
// primitive, a manual clock that moves by itself when slept on, and an application handle over a fake shell. Test thread only, except where the
// runtime's pools run work.
#pragma once

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "platform/lock/file_lock.hpp"
#include "startup/startup_ports.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_shell.hpp"
#include "memory_credential_store.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {

// The real flock, with scripted answers first: each queued answer is "busy" (0) or an errno.
class ScriptedLocks final : public lock::LockOps {
 public:
  fs::FsResult<bool> try_lock_exclusive(const fs::File& file) override;
  // The next tries answer "another holder" this many times.
  void busy(int times);
  // The next try fails with this errno.
  void fail(int error_number);
  int tries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<int> script_;
  int tries_ = 0;
};

class StartupWorld {
 public:
  // `adjust` may change the application context before the handle is built.
  explicit StartupWorld(const std::function<void(config::AppContext&)>& adjust = {});
  ~StartupWorld();
  StartupWorld(const StartupWorld&) = delete;
  StartupWorld& operator=(const StartupWorld&) = delete;

  // $XDG_DATA_HOME of the injected environment.
  const std::filesystem::path& base() const { return base_.path(); }
  // The application data folder under it.
  std::filesystem::path data_dir() const { return base_.path() / "com.palisor.app"; }
  // Where dictation leftovers are swept.
  std::filesystem::path voice_temp() const { return data_dir() / "voice-temp"; }

  MemoryCredentialStore& store() { return store_; }
  fs::FaultyFs& files() { return files_; }
  ScriptedLocks& locks() { return locks_; }
  clock::ManualClock& clock() { return clock_; }
  FakeShell& shell() { return *shell_; }
  StateRegistry& registry() { return *registry_; }
  AppHandle& app() { return app_; }

  // The injected environment; `resolvable` false gives one where no data folder resolves.
  fs::EnvLookup env(bool resolvable = true) const;
  // The ports of this world.
  startup::StartupPorts ports(bool resolvable = true);

  // The database key stored in the credential store, if any.
  std::optional<std::string> stored_key() const;

 private:
  TempDir base_;
  MemoryCredentialStore store_;
  fs::FaultyFs files_;
  ScriptedLocks locks_;
  clock::ManualClock clock_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<StateRegistry> registry_;
  std::shared_ptr<Runtime> runtime_;
  AppHandle app_;
};

// Creates (or replaces) a file with this content; reads one back.
void put_file(const std::filesystem::path& path, const std::string& content);
std::string file_text(const std::filesystem::path& path);

// Each regular file below `folder` with its bytes and modification time, for before/after checks.
struct FileImage {
  std::string relative;
  std::string bytes;
  std::filesystem::file_time_type modified;
  bool operator==(const FileImage&) const = default;
};
std::vector<FileImage> files_below(const std::filesystem::path& folder);

}  // namespace palisor::testing
