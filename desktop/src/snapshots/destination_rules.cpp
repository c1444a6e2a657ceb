#include "snapshots/destination_rules.hpp"

#include "core/app_identity.hpp"
#include "db/snapshot_names.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace palisor::snapshots {
namespace {

// The listed system folders, then the Linux kernel's and the boot loader's: "/proc", "/sys" and
// "/dev" name live kernel objects, "/boot" the kernel images.
constexpr std::array<std::string_view, 10> kForbiddenPrefixes = {"/system", "/library", "/usr",  "/bin", "/sbin",
                                                                 "/etc",    "/proc",    "/sys",  "/dev", "/boot"};
constexpr std::string_view kInsideAppData =
    "That folder is where Palisor keeps its own records and backups. Choose a different folder.";
constexpr std::string_view kInsideCredentialStore =
    "That folder holds this computer's saved keys, among them the key of Palisor's database. Choose a different "
    "folder.";
constexpr std::string_view kInsideLogFolder = "That folder is where Palisor keeps its log. Choose a different folder.";
// The credential store's folders under the per-user data folder.
constexpr std::string_view kSecretServiceKeyrings = "keyrings";
constexpr std::string_view kPrivateKeyring = "palisor-keyring";

std::string error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// The path's components: the root, then the names; empty names (repeated or trailing
// separators) and "." steps other than a leading one are dropped.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

std::filesystem::path join(const std::vector<std::filesystem::path>& parts, std::size_t count) {
  std::filesystem::path joined;
  for (std::size_t i = 0; i < count; ++i) joined /= parts[i];
  return joined;
}

// The path without its last component and that component; nothing for an empty path or a bare root.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> split_last(const std::filesystem::path& path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == path.root_path() || parts.back() == "/") return std::nullopt;
  return std::make_pair(join(parts, parts.size() - 1), parts.back());
}

bool is_name(const std::filesystem::path& part) { return part != "." && part != ".." && part != "/"; }

std::optional<std::filesystem::path> resolve(const std::filesystem::path& path, std::error_code& error) {
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// Lower-cases ASCII letters only: for the ASCII table above this decides exactly as full Unicode
// lower-casing, since no other character lower-cases to a bare ASCII letter of it.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> validate_destination_path(std::string_view text, fs::FsOps& fs) {
  const std::filesystem::path path{std::string(text)};
  for (const auto& part : path) {
    if (part == "..") return std::unexpected("Path must not contain '..' components");
  }

  std::filesystem::path candidate;
  std::error_code error;
  if (fs.metadata(path)) {
    auto resolved = resolve(path, error);
    if (!resolved) return std::unexpected(fmt::format("Cannot resolve path: {}", error_text(error)));
    candidate = std::move(*resolved);
  } else {
    const auto split = split_last(path);
    if (!split) return std::unexpected("Invalid path: no parent directory");
    const auto& [parent, name] = *split;
    if (!fs.metadata(parent)) return std::unexpected("Destination directory does not exist");
    auto resolved_parent = resolve(parent, error);
    if (!resolved_parent) return std::unexpected(fmt::format("Cannot resolve parent directory: {}", error_text(error)));
    if (!is_name(name)) return std::unexpected("Invalid path: no file name");
    candidate = *resolved_parent / name;
  }

  const std::string lowered = ascii_lower(db::path_display_text(candidate));
  for (std::string_view prefix : kForbiddenPrefixes) {
    if (lowered.starts_with(prefix)) return std::unexpected(fmt::format("Cannot use path inside {}", prefix));
  }
  return candidate;
}

std::expected<void, std::string> reject_app_data_destination(const std::filesystem::path& destination,
                                                             const fs::EnvLookup& env) {
  auto local = app_identity::resolve_local_app_data(env);
  if (!local) return std::unexpected(std::string(app_identity::kDataDirError));
  const std::string running(app_identity::identity());
  const std::string built_in(app_identity::kBuiltInIdentifier);
  for (const std::string& identifier : {running, built_in}) {
    if (auto outside = check_outside_folder(destination, *local / identifier); !outside) return outside;
  }
  // The credential store's files: the Secret Service's keyrings and the private keyring that
  // scripts/run keeps beside the data folder. Overwriting them loses the database key.
  for (std::string_view store : {kSecretServiceKeyrings, kPrivateKeyring}) {
    if (!check_outside_folder(destination, *local / std::string(store))) {
      return std::unexpected(std::string(kInsideCredentialStore));
    }
  }
  // Without a per-user state folder the program has no log folder to protect.
  if (auto state = fs::user_state_home(env)) {
    for (const std::string& identifier : {running, built_in}) {
      if (!check_outside_folder(destination, *state / identifier)) {
        return std::unexpected(std::string(kInsideLogFolder));
      }
    }
  }
  return {};
}

std::expected<void, std::string> check_outside_folder(const std::filesystem::path& destination,
                                                      const std::filesystem::path& folder) {
  const auto inside = components(canonicalize_existing_ancestor(folder));
  const auto lies_in_folder = [&inside](const std::filesystem::path& path) {
    const auto parts = components(canonicalize_existing_ancestor(path));
    if (inside.size() > parts.size()) return false;
    for (std::size_t i = 0; i < inside.size(); ++i) {
      if (inside[i].native() != parts[i].native()) return false;
    }
    return true;
  };
  const auto split = split_last(destination);
  if (!split) return {};
  // The destination itself is resolved too: a link outside the folder that names a file inside it
  // (the database, a snapshot) or the folder itself is refused whatever text the caller handed in.
  if (lies_in_folder(split->first) || lies_in_folder(destination)) {
    return std::unexpected(std::string(kInsideAppData));
  }
  return {};
}

std::filesystem::path canonicalize_existing_ancestor(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> set_aside;  // innermost first
  std::filesystem::path current = path;
  for (;;) {
    std::error_code error;
    if (auto resolved = resolve(current, error)) {
      for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) *resolved /= *it;
      return *resolved;
    }
    const auto split = split_last(current);
    if (!split || !is_name(split->second)) return path;
    set_aside.push_back(split->second);
    current = split->first;
  }
}

}  // namespace palisor::snapshots
