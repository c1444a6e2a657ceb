/*
 * Turns path patterns into component lists and tests file paths against them. A path is made
 * absolute and its links are resolved, then it is split and compared component by component.
 * PathScope holds the fixed patterns; FsScope asks it first and then looks in the set of paths
 * admitted at run time, which is the one state that changes and is guarded by a mutex.
 */
#include "platform/shell/permissions/path_scope.hpp"

#include <algorithm>
#include <system_error>

namespace palisor::shell {
namespace {

// Leaves out the root and the empty part after a trailing slash, so "/a/b/" and "/a/b" both give
// a, b.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// A component pattern matches like a label pattern: "*" is any run within the one component.
bool pattern_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  // With the pattern a, ** one leading component is fixed: a/x and a/x/y match, a alone does not.
  // Elsewhere than last, "**" is matched as an ordinary component pattern.
  if (!pattern.empty() && pattern.back() == "**") {
    const std::size_t folder = pattern.size() - 1;
    if (path.size() <= folder) return false;  // the folder itself is not below it
    for (std::size_t i = 0; i < folder; ++i) {
      if (!label_matches(pattern[i], path[i])) return false;
    }
    return true;
  }
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!label_matches(pattern[i], path[i])) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path resolve_for_test(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Without an absolute form the path may stay relative, and permits_resolved then refuses it.
  if (ec) return path.lexically_normal();
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved.lexically_normal();
}

PathScope::PathScope(const std::filesystem::path& app_data, const ScopeSet& set) {
  const std::filesystem::path base = resolve_for_test(app_data);
  const auto expand = [&](const ScopeEntry& entry) -> std::optional<std::vector<std::string>> {
    const auto* pattern = std::get_if<std::string>(&entry);
    // Program entries carry no path and are skipped.
    if (pattern == nullptr) return std::nullopt;
    std::string_view text = *pattern;
    if (text.starts_with(kAppDataVariable)) {
      text.remove_prefix(kAppDataVariable.size());
      // The pattern's own separator is "/"; each of its components joins the resolved base.
      std::vector<std::string> out = components(base);
      for (const auto& part : std::filesystem::path(std::string(text)).relative_path()) {
        if (!part.empty()) out.push_back(part.string());
      }
      return out;
    }
    return components(std::filesystem::path(std::string(text)));
  };
  for (const ScopeEntry& e : set.allow) {
    if (auto c = expand(e)) allow_.push_back(std::move(*c));
  }
  for (const ScopeEntry& e : set.deny) {
    if (auto c = expand(e)) deny_.push_back(std::move(*c));
  }
}

bool PathScope::permits_resolved(const std::filesystem::path& resolved) const {
  if (!resolved.is_absolute()) return false;
  const std::vector<std::string> path = components(resolved);
  // Components are compared as text, so a leftover dot part would be matched as a name without its
  // meaning.
  if (std::any_of(path.begin(), path.end(), [](const std::string& c) { return c == "." || c == ".."; })) return false;
  const auto matches = [&](const std::vector<std::string>& p) { return pattern_matches(p, path); };
  // One matching deny entry outweighs the allow entries, and an empty allow list permits nothing.
  return std::any_of(allow_.begin(), allow_.end(), matches) && std::none_of(deny_.begin(), deny_.end(), matches);
}

std::optional<std::filesystem::path> FsScope::allowed(const std::filesystem::path& path) const {
  std::filesystem::path resolved = resolve_for_test(path);
  // scope_ is not changed after construction and is read without the lock; an admission holds even
  // where a deny entry matches.
  if (scope_.permits_resolved(resolved)) return resolved;
  std::lock_guard lock(mutex_);
  if (admitted_.contains(resolved)) return resolved;
  return std::nullopt;
}

bool FsScope::allows_by_name(const std::filesystem::path& path) const {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || !given.has_filename()) return false;
  const std::filesystem::path resolved = resolve_for_test(given.parent_path()) / given.filename();
  if (scope_.permits_resolved(resolved)) return true;
  std::lock_guard lock(mutex_);
  return admitted_.contains(resolved);
}

void FsScope::admit(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || !given.has_filename()) return;
  // The folder resolved, the name as chosen: a link in the name's place is not followed here.
  const std::filesystem::path resolved = resolve_for_test(given.parent_path()) / given.filename();
  std::lock_guard lock(mutex_);
  // allowed() looks up the fully resolved path, so a chosen name that is itself a link is admitted
  // for allows_by_name, but its target is not admitted with it.
  admitted_.insert(given);
  admitted_.insert(resolved);
}

}  // namespace palisor::shell
