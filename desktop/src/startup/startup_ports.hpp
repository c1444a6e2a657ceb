// What the start-up code touches of the outside world besides the application handle: the
// credential store, the file operations, the environment that names the per-user folders and the
// lock primitive. The program passes the real ones; tests substitute fakes. Read on the main thread during start-up (and by the restore).
#pragma once

#include "platform/credentials/credential_store.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/lock/file_lock.hpp"

#include <utility>

namespace palisor::startup {

struct StartupPorts {
  explicit StartupPorts(credentials::CredentialStore& store, fs::FsOps& file_ops = fs::real_fs(),
                        fs::EnvLookup environment = fs::process_environment(),
                        lock::LockOps& lock_ops = lock::real_lock_ops())
      : credentials(store), files(file_ops), env(std::move(environment)), locks(lock_ops) {}

  credentials::CredentialStore& credentials;
  fs::FsOps& files;
  fs::EnvLookup env;
  lock::LockOps& locks;
};

}  // namespace palisor::startup
