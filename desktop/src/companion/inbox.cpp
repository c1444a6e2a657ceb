#include "companion/inbox.hpp"
#include "core/utf8.hpp"

#include "core/logging.hpp"
#include "db/snapshot_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace palisor::companion {

namespace {

constexpr std::string_view kLogTarget = "palisor_lib::bundle_transfer";

bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool is_link(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::symlink;
}

}  // namespace

std::expected<std::string, std::string> validate_safe_token(std::string_view token) {
  const bool safe = token.size() >= 8 && token.size() <= 64 && token.front() != '_' && token.front() != '-' &&
                    std::all_of(token.begin(), token.end(), token_char);
  if (!safe) return std::unexpected(fmt::format("unsafe token {}", token));
  return std::string(token);
}

std::filesystem::path bundle_staging_path(const std::filesystem::path& data_dir, std::string_view token) {
  return data_dir / kStagingFolder / token;
}

fs::FsResult<std::vector<std::string>> list_inbox_dir(const std::filesystem::path& inbox, fs::FsOps& files) {
  return files.list_folder(inbox);
}

std::vector<std::string> list_inbox_tokens(const std::filesystem::path& data_dir, fs::FsOps& files) {
  const std::filesystem::path inbox = data_dir / kInboxFolder;
  auto names = list_inbox_dir(inbox, files);
  if (!names) return {};
  std::vector<std::string> tokens;
  for (const std::string& name : *names) {
    if (!utf8::is_valid(name) || !validate_safe_token(name)) continue;
    auto meta = files.metadata(inbox / name);
    if (meta && meta->type == fs::FileType::Folder) tokens.push_back(name);
  }
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

fs::FsResult<void> remove_tree(const std::filesystem::path& path, fs::FsOps& files) {
  // A file, a link or an empty folder goes at once; only a real folder with entries is walked, so
  // a link is never followed.
  auto removed = files.remove(path);
  if (removed) return {};
  const int error = removed.error().error_number();
  if (error != ENOTEMPTY && error != EEXIST) return removed;
  auto names = files.list_folder(path);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    if (auto child = remove_tree(path / name, files); !child) return child;
  }
  return files.remove(path);
}

void clear_bundle_staging(const std::filesystem::path& data_dir, std::string_view token, fs::FsOps& files) {
  const std::filesystem::path staging = bundle_staging_path(data_dir, token);
  if (is_link(staging)) return;
  (void)remove_tree(staging, files);
}

void clean_up_bundle_inbox(const std::filesystem::path& data_dir, fs::FsOps& files) {
  const std::filesystem::path inbox = data_dir / kInboxFolder;
  if (auto names = list_inbox_dir(inbox, files)) {
    for (const std::string& name : *names) {
      if (!utf8::is_valid(name) || !name.ends_with(kSealingSuffix)) continue;
      const std::string_view stem = std::string_view(name).substr(0, name.size() - kSealingSuffix.size());
      if (!validate_safe_token(stem)) continue;
      if (auto removed = remove_tree(inbox / name, files); !removed) {
        logging::warn(kLogTarget, "[bundle] could not delete interrupted landing {}: {}", name, removed.error().message);
      }
    }
  }
  for (const std::string& token : list_inbox_tokens(data_dir, files)) {
    auto present = files.exists(bundle_staging_path(data_dir, token));
    if (present && *present) clear_bundle_staging(data_dir, token, files);
  }
}

}  // namespace palisor::companion
