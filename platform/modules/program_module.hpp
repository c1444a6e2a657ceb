// The modules of this program: shared objects built with it, installed beside it and loaded with
// dlopen only when the program first uses what they hold, so a start maps none of the libraries
// behind them. A module is taken only from the folder of the running program, never through a
// library search path: it must be a regular file there (not a link), owned by root or by this
// user, not writable by every user, and of this very build. The file is opened once, without
// following a link, and that open file is both the one checked and the one loaded (dlopen of its
// descriptor, /proc/self/fd/<n>), so a name changed after the check loads nothing else. Once
// loaded a module stays for the life of the process, and so does the descriptor it was loaded
// through (the loader keeps that name as the module's). Any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::modules {

// What a module is and where it lies; `what` names it in error texts ("the figure export module").
// A module's entry symbol is a standard-layout struct whose first member is `const char* build`:
// the build the module was made by, so that a module of another build (another compiler, other
// boundary types) is refused rather than called.
struct ModuleName {
  std::string_view what;
  std::string_view file_name;
  const char* entry_symbol;
  const char* build;
};

// Loads the module from `folder` (none: the folder of the running program, /proc/self/exe) and
// answers its entry, whose build matched; the error is "{what} {path} cannot be used:
// {why}".
std::expected<const void*, std::string> load_module(const ModuleName& name,
                                                    std::optional<std::filesystem::path> folder = std::nullopt,
                                                    fs::FsOps& files = fs::real_fs());

// A module of the running program loaded on its first use and kept; a failed load is tried again
// at the next use. Entry is the module's entry type.
template <class Entry>
class LazyModule {
 public:
  explicit constexpr LazyModule(ModuleName name) : name_(name) {}
  LazyModule(const LazyModule&) = delete;
  LazyModule& operator=(const LazyModule&) = delete;

  // The module's entry, or why it cannot be used.
  std::expected<const Entry*, std::string> entry() {
    std::lock_guard lock(mutex_);
    if (entry_ == nullptr) {
      auto loaded = load_module(name_);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      entry_ = static_cast<const Entry*>(*loaded);
    }
    return entry_;
  }

 private:
  const ModuleName name_;
  std::mutex mutex_;
  const Entry* entry_ = nullptr;  // the module's own, valid for the life of the process once set
};

}  // namespace palisor::modules
