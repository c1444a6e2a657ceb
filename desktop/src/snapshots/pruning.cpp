/*
 * Lists a folder, picks out the daily snapshots by parsing their names, and deletes the empty ones
 * at once and the surplus old ones after sorting. Age comes from the stamp in the name, not from
 * the file's times. Removal goes through the shared helper that also takes a database's companion
 * files, and only paths found gone afterwards are answered.
 */
#include "snapshots/pruning.hpp"
#include "platform/text/utf8.hpp"

#include "db/snapshot_names.hpp"
#include "snapshots/snapshot_files.hpp"
#include "snapshots/snapshot_io.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::snapshots {
namespace {

struct Candidate {
  std::filesystem::path path;
  std::string stamp;
};

// Removes the file set; answers whether the file is gone afterwards.
bool remove_and_confirm(const std::filesystem::path& path, fs::FsOps& fs) {
  remove_file_quietly(path, fs);
  return !fs.metadata(path).has_value();
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> prune_daily_snapshots(
    const std::filesystem::path& folder, std::size_t keep, fs::FsOps& fs,
    const std::optional<std::filesystem::path>& spare) {
  auto names = fs.list_folder(folder);
  if (!names) return std::unexpected(fmt::format("Cannot read snapshots dir: {}", os_error_text(names.error())));
  // Only the file name of the spare is compared, so it matches however the caller spelled its
  // folder.
  const std::optional<std::filesystem::path> spare_name =
      spare ? std::optional<std::filesystem::path>(spare->filename()) : std::nullopt;

  std::vector<std::filesystem::path> removed;
  std::vector<Candidate> candidates;
  bool spare_present = false;
  for (const std::string& name : *names) {
    if (!utf8::is_valid(name)) continue;
    const auto parsed = db::parse_snapshot_file_name(name);
    if (!parsed || parsed->kind.tag != db::SnapshotKind::Tag::Daily) continue;
    if (spare_name && name == spare_name->native()) {
      // The spare takes a place only if the listing really contains it; otherwise all `keep`
      // places go to the others.
      spare_present = true;
      continue;
    }
    const std::filesystem::path path = folder / name;
    auto metadata = fs.metadata(path);
    if (!metadata) continue;  // neither counted nor removed
    if (metadata->size == 0) {
      if (remove_and_confirm(path, fs)) removed.push_back(path);
      continue;
    }
    candidates.push_back(Candidate{path, parsed->stamp});
  }

  // Stamps are compared as text, which gives newest first as long as their text order is their
  // time order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.stamp > b.stamp; });
  // With keep = 7 and the spare present, 6 others stay; keep = 0 must not wrap around below zero,
  // so it gives 0.
  const std::size_t kept_others = spare_present ? (keep > 0 ? keep - 1 : 0) : keep;
  for (std::size_t i = kept_others; i < candidates.size(); ++i) {
    if (remove_and_confirm(candidates[i].path, fs)) removed.push_back(candidates[i].path);
  }
  return removed;
}

}  // namespace palisor::snapshots
