// Path scopes: patterns below the application data folder ("**" as the last component covers
// everything below its folder, not the folder; "*" matches within one component), tested
// against a path made absolute and normal with links resolved along its longest existing prefix.
// FsScope adds the admissions of dialogs (a chosen path as given and as resolved). Both are safe
// from any thread.
#pragma once

#include "platform/shell/permissions/manifest.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace palisor::shell {

// The absolute, normal form of a path with the links of its longest existing prefix resolved.
std::filesystem::path resolve_for_test(const std::filesystem::path& path);

class PathScope {
 public:
  PathScope() = default;  // permits nothing
  // The path entries of `set` with kAppDataVariable replaced by `app_data` (resolved itself).
  PathScope(const std::filesystem::path& app_data, const ScopeSet& set);

  // Whether an already resolved path is permitted.
  bool permits_resolved(const std::filesystem::path& resolved) const;
  bool permits(const std::filesystem::path& path) const { return permits_resolved(resolve_for_test(path)); }

 private:
  std::vector<std::vector<std::string>> allow_, deny_;  // pattern components
};

class FsScope {
 public:
  explicit FsScope(PathScope scope) : scope_(std::move(scope)) {}

  // The resolved form of `path` when the scope or an admission permits it.
  std::optional<std::filesystem::path> allowed(const std::filesystem::path& path) const;
  bool is_allowed(const std::filesystem::path& path) const { return allowed(path).has_value(); }
  // Whether the scope or an admission permits `path` judged by its own name: its folder resolved,
  // its final component kept as given (a link there is not followed, nothing of it is read).
  bool allows_by_name(const std::filesystem::path& path) const;
  // Admits a path a dialog returned: as given (absolute, normal) and as resolved.
  void admit(const std::filesystem::path& path);

 private:
  PathScope scope_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> admitted_;  // guarded by mutex_
};

}  // namespace palisor::shell
