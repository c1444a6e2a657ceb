/*
 * Carries out file operations by walking from the root through opened folder handles instead of
 * handing the whole path to the system. open_parent opens the folder that holds the target and
 * keeps the last name apart; the operations then act on that name relative to the opened folder.
 * Reading and appending also pass through open_regular, while recursive creation and listing walk
 * the full path with open_chain. Failures come back as FsResult values with the error of the step
 * that stopped.
 */
#include "platform/shell/permissions/scoped_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace palisor::shell {
namespace {

using fs::FsError;
using fs::FsResult;

fs::OpenOptions folder_options() {
  fs::OpenOptions o;
  o.read = true;
  o.write = false;
  o.create = false;
  o.folder = true;
  o.follow_links = false;
  return o;
}

// Opens every folder of `folder` from the root down, following no link; with `create` missing
// ones are made.
FsResult<fs::File> open_chain(fs::FsOps& ops, const std::filesystem::path& folder, bool create) {
  if (!folder.is_absolute()) return std::unexpected(FsError::from_errno(EINVAL));
  auto current = ops.open_folder(folder.root_path());
  if (!current) return current;
  for (const auto& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    // A dot part would stay in place or step up from the folder already opened, so the walk
    // refuses it.
    if (name == "." || name == "..") return std::unexpected(FsError::from_errno(EINVAL));
    auto next = ops.open_at(*current, name, folder_options());
    if (!next && create && next.error().error_number() == ENOENT) {
      // EEXIST means that the folder appeared after the failed open, which is as good as having
      // made it; the second open still refuses a link.
      if (auto made = ops.create_folder_at(*current, name); !made && made.error().error_number() != EEXIST) {
        return std::unexpected(made.error());
      }
      next = ops.open_at(*current, name, folder_options());
    }
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

struct Parent {
  fs::File folder;
  std::string name;
};

FsResult<Parent> open_parent(fs::FsOps& ops, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The root and a path ending in a slash have no final name and give EINVAL.
  if (name.empty() || name == "." || name == "..") return std::unexpected(FsError::from_errno(EINVAL));
  auto folder = open_chain(ops, path.parent_path(), false);
  if (!folder) return std::unexpected(folder.error());
  return Parent{std::move(*folder), name};
}

// Opens `name` inside the folder, a regular file only (a FIFO or device answers EINVAL and never
// holds the shell: the open does not wait).
FsResult<fs::File> open_regular(fs::FsOps& ops, Parent& parent, fs::OpenOptions options) {
  options.follow_links = false;
  options.non_blocking = true;
  auto file = ops.open_at(parent.folder, parent.name, options);
  if (!file) return file;
  // The type is read from the opened file, not from its name, so the check and the later use
  // concern the same object.
  auto meta = ops.file_metadata(*file);
  if (!meta) return std::unexpected(meta.error());
  if (meta->type != fs::FileType::Regular) return std::unexpected(FsError::from_errno(EINVAL));
  return file;
}

}  // namespace

FsResult<bool> ScopedFiles::exists(const std::filesystem::path& resolved) {
  auto parent = open_parent(ops, resolved);
  if (!parent) {
    const int e = parent.error().error_number();
    // A missing folder or a file in a folder's place means that the target cannot exist; other
    // errors, such as a denied access, are reported and not taken for absence.
    if (e == ENOENT || e == ENOTDIR) return false;
    return std::unexpected(parent.error());
  }
  auto meta = ops.metadata_at(parent->folder, parent->name);
  if (!meta) {
    if (meta.error().error_number() == ENOENT) return false;
    return std::unexpected(meta.error());
  }
  return true;
}

FsResult<fs::File> ScopedFiles::open(const std::filesystem::path& resolved, const fs::OpenOptions& options) {
  auto parent = open_parent(ops, resolved);
  if (!parent) return std::unexpected(parent.error());
  return open_regular(ops, *parent, options);
}

FsResult<std::string> ScopedFiles::read(const std::filesystem::path& resolved) {
  auto parent = open_parent(ops, resolved);
  if (!parent) return std::unexpected(parent.error());
  fs::OpenOptions o;
  o.read = true;
  o.write = false;
  o.create = false;
  auto file = open_regular(ops, *parent, o);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::vector<char> buffer(1 << 16);
  // Reads until a read returns zero bytes instead of relying on a size. With full reads, 100000
  // bytes arrive as 65536, 34464 and then 0.
  for (std::uint64_t offset = 0;;) {
    auto n = ops.read_at(*file, offset, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buffer.data(), *n);
    offset += *n;
  }
  return out;
}

FsResult<void> ScopedFiles::write(const std::filesystem::path& resolved, std::string_view bytes, bool append) {
  auto parent = open_parent(ops, resolved);
  if (!parent) return std::unexpected(parent.error());
  fs::OpenOptions o;
  o.write = true;
  o.create = true;
  o.follow_links = false;
  o.non_blocking = true;
  o.mode = 0600;
  if (append) {
    // create stays set, so appending to a missing file makes it. The bytes go straight into the
    // file, and a failed write can leave part of them there.
    o.append = true;
    auto file = open_regular(ops, *parent, o);
    if (!file) return std::unexpected(file.error());
    if (auto w = ops.write_all(*file, bytes); !w) return w;
    return ops.close(*file);
  }
  // A whole file goes to a new sibling that then replaces the name, so a failed write loses
  // nothing of the file that was there.
  static std::atomic<std::uint64_t> counter{0};
  // For notes.txt in process 4711 the first name is .notes.txt.4711.0.tmp. The process id
  // separates processes and the counter separates calls within one.
  const std::string temp = "." + parent->name + "." + std::to_string(::getpid()) + "." +
                           std::to_string(counter.fetch_add(1)) + ".tmp";
  // An existing entry of that name fails the open instead of being written into.
  o.exclusive = true;
  auto file = ops.open_at(parent->folder, temp, o);
  if (!file) return std::unexpected(file.error());
  auto written = ops.write_all(*file, bytes);
  // Closing comes before the rename, since an error reported only at close must still leave the
  // old file in place.
  if (written) written = ops.close(*file);
  if (written) written = ops.rename_at(parent->folder, temp, parent->name);
  // The removal's own result is dropped so that the caller gets the error that stopped the write.
  if (!written) (void)ops.remove_at(parent->folder, temp);
  return written;
}

FsResult<void> ScopedFiles::make_folder(const std::filesystem::path& resolved, bool recursive) {
  if (recursive) {
    auto chain = open_chain(ops, resolved, true);
    if (!chain) return std::unexpected(chain.error());
    return {};
  }
  auto parent = open_parent(ops, resolved);
  if (!parent) return std::unexpected(parent.error());
  return ops.create_folder_at(parent->folder, parent->name);
}

FsResult<void> ScopedFiles::remove(const std::filesystem::path& resolved) {
  auto parent = open_parent(ops, resolved);
  if (!parent) return std::unexpected(parent.error());
  auto meta = ops.metadata_at(parent->folder, parent->name);
  if (!meta) return std::unexpected(meta.error());
  // Names other than folders are removed here; a folder goes on to the call below, which the
  // system refuses while it still has entries.
  if (meta->type != fs::FileType::Folder) return ops.remove_at(parent->folder, parent->name);
  // An empty folder: the folder operations have no removal of their own.
  if (::unlinkat(parent->folder.fd(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(FsError::from_errno(errno));
  }
  return {};
}

FsResult<std::vector<FolderEntry>> ScopedFiles::list(const std::filesystem::path& resolved) {
  auto folder = open_chain(ops, resolved, false);
  if (!folder) return std::unexpected(folder.error());
  // The opened folder itself, by its descriptor.
  auto names = ops.list_folder("/proc/self/fd/" + std::to_string(folder->fd()));
  if (!names) return std::unexpected(names.error());
  std::vector<FolderEntry> out;
  for (std::string& name : *names) {
    auto meta = ops.metadata_at(*folder, name);
    if (!meta) continue;  // gone since the listing
    out.push_back(FolderEntry{std::move(name), meta->type});
  }
  // The order is by bytes: Z.txt comes before a.txt.
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace palisor::shell
