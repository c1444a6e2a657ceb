#include "updater/package_install.hpp"

#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "core/semver.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace palisor::updater {
namespace {

constexpr std::string_view kTarget = "palisor_lib::app_exit";
constexpr std::size_t kBlock = 1 << 20;
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kSwitchPrefix = ".current-";
constexpr std::size_t kTokenDigits = 16;  // the hexadecimal digits of random_hex

struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

std::unexpected<std::string> fault(std::string text) { return std::unexpected(std::move(text)); }

std::string reader_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string("the tar reader failed");
}

std::string fs_text(std::string_view step, const std::filesystem::path& path, const fs::FsError& error) {
  return fmt::format("{} {}: {}", step, path.string(), error.message);
}

std::string random_hex() {
  unsigned char bytes[8] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Whether `text` is a token as random_hex gives it.
bool is_token(std::string_view text) {
  return text.size() == kTokenDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` is an entry of versions/ as an install names it: a version's folder (a semantic
// version) or an install's staging folder (".staging-<version>-<token>").
bool is_version_entry_name(std::string_view name) {
  if (Semver::parse(name)) return true;
  if (!name.starts_with(kStagingPrefix)) return false;
  const std::string_view rest = name.substr(kStagingPrefix.size());
  const std::size_t dash = rest.rfind('-');
  return dash != std::string_view::npos && is_token(rest.substr(dash + 1)) && Semver::parse(rest.substr(0, dash));
}

// What an install writes into a version's folder: what the package holds, which is regular files
// and folders only, of any names.
owned_folder::OwnTree installed_tree() { return owned_folder::OwnTree{owned_folder::any_name, {}, true}; }

// Removes the entry `name` of the open versions folder when it is a folder holding only what an
// install writes; anything else is left whole with a Warn line, its sentence in `left`.
fs::FsResult<bool> remove_version_entry(fs::File& versions, const std::filesystem::path& versions_path,
                                        std::string_view name, fs::FsOps& files, std::string* left = nullptr) {
  return owned_folder::remove_own_tree_at(files, versions, name, installed_tree(), versions_path / std::string(name),
                                          kTarget, left);
}

// Removes the links ".current-<token>" of switches that were stopped before their rename; an
// entry of that prefix that is no link, or not of that form, is left with a Warn line.
void remove_switch_leftovers(const std::filesystem::path& root, fs::FsOps& files) {
  auto folder = files.open_folder(root);
  if (!folder) return;
  auto names = files.list_open_folder(*folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kSwitchPrefix)) continue;
    if (!is_token(std::string_view(name).substr(kSwitchPrefix.size()))) {
      logging::warn(kTarget, "{} is not named as a link of the updater's: it is left where it is",
                    (root / name).string());
      continue;
    }
    (void)owned_folder::remove_own_link_at(files, *folder, name, root / name, kTarget);
  }
}

// Removes older versions and leftovers of interrupted installs from versions/, each only when it
// is of an install's name and holds only what an install writes; `keep` stays.
void remove_older_versions(const std::filesystem::path& versions, std::initializer_list<std::string_view> keep,
                           fs::FsOps& files) {
  auto folder = files.open_folder(versions);
  if (!folder) {
    logging::warn(kTarget, "[app_exit] {}", fs_text("open", versions, folder.error()));
    return;
  }
  auto names = files.list_open_folder(*folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (!is_version_entry_name(name)) {
      logging::warn(kTarget, "{} is not named as a version the updater installs: it is left where it is",
                    (versions / name).string());
      continue;
    }
    if (auto removed = remove_version_entry(*folder, versions, name, files); !removed)
      logging::warn(kTarget, "[app_exit] {}", fs_text("remove", versions / name, removed.error()));
  }
}

// One entry of the package as the walk hands it out: its name below the top folder ("" for the
// top folder itself), whether it is a folder, whether it is executable.
struct Entry {
  std::string relative;
  bool folder = false;
  bool executable = false;
};

// Walks every entry of the package after checking it; `visit` gets each entry with the reader
// positioned at its data. The walk stops at the first fault (of the package or of `visit`).
std::expected<void, std::string> walk_package(std::string_view package, std::string_view version,
                                              const std::function<std::expected<void, std::string>(const Entry&, archive*)>& visit) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return fault("out of memory");
  archive_read_support_filter_none(reader.get());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fault("not a tar archive: " + reader_error(reader.get()));
  const std::string top = fmt::format("palisor-{}", version);
  std::set<std::string> seen;
  std::uint64_t entries = 0;
  std::uint64_t content = 0;
  bool program = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return fault("the tar archive is damaged: " + reader_error(reader.get()));
    if (++entries > kMaxPackageEntries) return fault(fmt::format("more than {} entries", kMaxPackageEntries));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty() || name.front() == '/') return fault(fmt::format("the name '{}' is absolute or empty", name));
    // Every component is a plain name: no "", ".", "..".
    std::vector<std::string_view> parts;
    for (std::string_view rest = name;;) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part.empty() || part == "." || part == "..") return fault(fmt::format("the name '{}' is not a plain path", name));
      parts.push_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (parts.front() != top) return fault(fmt::format("'{}' is outside the folder {}/", name, top));
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    const bool regular = archive_entry_filetype(entry) == AE_IFREG;
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr || (!folder && !regular))
      return fault(fmt::format("'{}' is neither a regular file nor a folder", name));
    if (parts.size() == 1 && !folder) return fault(fmt::format("{} is not a folder", top));
    if (!seen.insert(name).second) return fault(fmt::format("'{}' appears twice", name));
    const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxPackageContent - content)
      return fault(fmt::format("the content is larger than {} bytes", kMaxPackageContent));
    content += static_cast<std::uint64_t>(size);
    const std::string relative = parts.size() == 1 ? std::string() : name.substr(top.size() + 1);
    if (relative == "palisor" && regular) program = true;
    if (visit) {
      if (auto done = visit(Entry{relative, folder, (archive_entry_perm(entry) & 0100) != 0}, reader.get()); !done)
        return done;
    }
  }
  if (!program) return fault(fmt::format("there is no program {}/palisor", top));
  return {};
}

// Writes the data of the reader's current entry into a new file at `path`.
std::expected<void, std::string> write_entry(archive* reader, const std::filesystem::path& path, bool executable,
                                             fs::FsOps& files, std::vector<char>& buffer) {
  auto file = files.open(path, fs::OpenOptions{.write = true, .create = true, .exclusive = true,
                                                .follow_links = false, .mode = executable ? 0700u : 0600u});
  if (!file) return fault(fs_text("create", path, file.error()));
  for (;;) {
    const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got < 0) return fault("the tar archive is damaged: " + reader_error(reader));
    if (got == 0) break;
    if (auto written = files.write_all(*file, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written)
      return fault(fs_text("write", path, written.error()));
  }
  if (auto synced = files.sync_file(*file); !synced) return fault(fs_text("flush", path, synced.error()));
  if (auto closed = files.close(*file); !closed) return fault(fs_text("close", path, closed.error()));
  return {};
}

// Unpacks the package into `staging` (which must not exist) and flushes every folder of it.
std::expected<void, std::string> unpack(std::string_view package, std::string_view version,
                                        const std::filesystem::path& staging, fs::FsOps& files) {
  if (auto made = files.create_folders(staging, 0700); !made) return fault(fs_text("create", staging, made.error()));
  std::set<std::filesystem::path> folders{staging};
  std::vector<char> buffer(kBlock);
  const auto ensure_folder = [&](const std::filesystem::path& folder) -> std::expected<void, std::string> {
    if (folders.contains(folder)) return {};
    if (auto made = files.create_folders(folder, 0700); !made) return fault(fs_text("create", folder, made.error()));
    for (auto f = folder; f != staging && !f.empty(); f = f.parent_path()) folders.insert(f);
    return {};
  };
  auto walked = walk_package(package, version, [&](const Entry& entry, archive* reader) -> std::expected<void, std::string> {
    // The top folder's contents go straight into the staging folder.
    const auto path = entry.relative.empty() ? staging : staging / entry.relative;
    if (entry.folder) return ensure_folder(path);
    if (auto parent = ensure_folder(path.parent_path()); !parent) return parent;
    return write_entry(reader, path, entry.executable, files, buffer);
  });
  if (!walked) return walked;
  // Deepest first, so each folder's entries are on the disk before its parent's.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto synced = files.sync_folder(*it); !synced) return fault(fs_text("flush", *it, synced.error()));
  }
  return {};
}

}  // namespace

std::optional<InstallLayout> install_layout_of(const std::filesystem::path& executable, fs::FsOps& files) {
  const auto folder = executable.parent_path();
  if (executable.filename() != "palisor" || folder.parent_path().filename() != "versions") return std::nullopt;
  const auto root = folder.parent_path().parent_path();
  const auto current = root / "current";
  const auto link = files.link_metadata(current);
  if (!link || link->type != fs::FileType::Symlink) return std::nullopt;
  const auto target = files.metadata(current);
  const auto running = files.metadata(folder);
  if (!target || !running || target->device != running->device || target->inode != running->inode) return std::nullopt;
  return InstallLayout{root, folder.filename().string()};
}

std::expected<void, std::string> check_package(std::string_view package, std::string_view version) {
  // Versions name folders: only the characters of a semantic version.
  if (version.empty() || version.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") !=
                             std::string_view::npos || version.find("..") != std::string_view::npos)
    return fault(fmt::format("'{}' cannot name a folder", version));
  return walk_package(package, version, {});
}

std::expected<std::filesystem::path, std::string> install_package(const InstallLayout& layout, std::string_view package,
                                                                  std::string_view version, fs::FsOps& files) {
  if (auto checked = check_package(package, version); !checked) return fault("the update package is refused: " + checked.error());
  if (version == layout.running_version) return fault(fmt::format("version {} is the running one", version));
  const auto versions = layout.root / "versions";
  remove_switch_leftovers(layout.root, files);
  const std::string hex = random_hex();
  const std::string staging_name = fmt::format("{}{}-{}", kStagingPrefix, version, hex);
  const auto staging = versions / staging_name;
  const auto installed = versions / std::string(version);
  const auto fail = [&](std::string text) {
    if (auto folder = files.open_folder(versions)) (void)remove_version_entry(*folder, versions, staging_name, files);
    return fault(std::move(text));
  };
  if (auto unpacked = unpack(package, version, staging, files); !unpacked) return fail(unpacked.error());
  // A folder of this version left by an earlier attempt is not the running one: replace it, when
  // it holds only what an install writes.
  if (auto there = files.link_metadata(installed); there) {
    auto folder = files.open_folder(versions);
    if (!folder) return fail(fs_text("open", versions, folder.error()));
    std::string left;
    auto removed = remove_version_entry(*folder, versions, version, files, &left);
    if (!removed) return fail(fs_text("remove", installed, removed.error()));
    if (!*removed) return fail(std::move(left));
  }
  if (auto moved = files.rename(staging, installed); !moved) return fail(fs_text("rename into", installed, moved.error()));
  if (auto synced = files.sync_folder(versions); !synced) return fault(fs_text("flush", versions, synced.error()));

  const std::string link_name = fmt::format("{}{}", kSwitchPrefix, hex);
  const auto link = layout.root / link_name;
  const auto current = layout.root / "current";
  if (auto made = files.create_symlink(std::filesystem::path("versions") / std::string(version), link); !made)
    return fault(fs_text("create the link", link, made.error()));
  if (auto switched = files.rename(link, current); !switched) {
    if (auto root = files.open_folder(layout.root)) {
      (void)owned_folder::remove_own_link_at(files, *root, link_name, link, kTarget);
    }
    return fault(fs_text("rename over", current, switched.error()));
  }
  if (auto synced = files.sync_folder(layout.root); !synced)
    logging::warn(kTarget, "[app_exit] {}", fs_text("flush", layout.root, synced.error()));

  // Older versions and leftovers of interrupted installs go; the previous version stays.
  remove_older_versions(versions, {version, layout.running_version}, files);
  return current / "palisor";
}

}  // namespace palisor::updater
