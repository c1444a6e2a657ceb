// The one way the program opens and clears a folder of its own (records of copies, dictation
// temp, recovery, staging folders, the bundle inbox, the adapter work folder, installed versions)
// and removes a file or link of its own: a folder opened without following a link, what stands in
// its place set aside untouched, and only entries named as the program names its own removed,
// each through the open folder's descriptor; anything else is left where it is with a Warn line.
// Blocking; any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::owned_folder {

// How a folder of the program's own is spoken of in its log lines, and where they go.
struct FolderWords {
  std::string_view what;        // "a folder of records of copies", after "… is a symbolic link, not "
  std::string_view log_target;  // "palisor_lib::backup"
};

// How a folder inside an open folder is opened by the *_at calls: read only, never created, a
// final link never followed.
inline constexpr fs::OpenOptions kFolderNoFollow{
    .read = true, .write = false, .create = false, .follow_links = false, .folder = true};

// Opens `folder` without following a final link (O_DIRECTORY|O_NOFOLLOW); everything inside it is
// then reached through that descriptor. A missing folder is created (mode 0700, with its missing
// parents) when `create_missing`, else ENOENT. Whatever else has the folder's name (a symbolic
// link, a file, a FIFO) is never followed, opened or removed: it is renamed aside in its parent
// ("<name>.set-aside-<pid>-<n>"), a Warn line says what it was, and a new folder of the program's
// own takes its place. What cannot be set aside is left with a Warn line, and its error answered.
fs::FsResult<fs::File> open_owned_folder(fs::FsOps& fs, const std::filesystem::path& folder, bool create_missing,
                                         const FolderWords& words);

// Opens a folder that holds entries of the program's own without being one itself (the data
// folder, the voice-model folder, the log folder, the live database's folder), to reach into it:
// it is reached by its path, a link on the way followed, as the program reaches it for everything
// it keeps there; read only, never created. What is removed inside goes through the descriptor.
fs::FsResult<fs::File> open_holding_folder(fs::FsOps& fs, const std::filesystem::path& folder);

// What an entry is, in a log line's words: "a folder", "a symbolic link", "a FIFO, socket or
// device", "a file of 12 bytes".
std::string entry_kind_text(const fs::Metadata& entry);

// Leaves what stands at `path` in place of a regular file of the program's own (`found` says what
// it is) with a Warn line under `log_target`; answers the line's sentence, for a caller that
// answers it in words.
std::string leave_not_own_file(const std::filesystem::path& path, const fs::Metadata& found,
                               std::string_view log_target);

// Removes `name` of the open folder when it is a regular file (a final link never followed);
// answers false, removing nothing, for a link, a folder or anything else of that name, and the
// error (ENOENT when nothing is there) of a failed look or removal.
fs::FsResult<bool> remove_own_file_at(fs::FsOps& fs, fs::File& folder, std::string_view name);

// The same, and what stands at `name` in place of a regular file is left with a Warn line under
// `log_target` that names `path` (the entry's path, for the line) and what it is. The removals
// below that take a `left` put the Warn line's sentence there when they leave an entry, for a
// caller that answers it in words.
fs::FsResult<bool> remove_own_file_at(fs::FsOps& fs, fs::File& folder, std::string_view name,
                                      const std::filesystem::path& path, std::string_view log_target,
                                      std::string* left = nullptr);

// The same for a file at `path` in a folder that holds the program's files among others (the
// models folder, the data folder): its folder is opened as open_holding_folder does, and the file
// removed through it. ENOENT when nothing, or no folder, is there.
fs::FsResult<bool> remove_own_file(fs::FsOps& fs, const std::filesystem::path& path, std::string_view log_target,
                                   std::string* left = nullptr);

// Removes `name` of the open folder when it is a symbolic link (the link itself, never what it
// leads to); anything else of that name is left with a Warn line as above, answering false.
fs::FsResult<bool> remove_own_link_at(fs::FsOps& fs, fs::File& folder, std::string_view name,
                                      const std::filesystem::path& path, std::string_view log_target);

// Whether a name inside one of the program's folders is one the program gives its own files there.
using OwnNames = std::function<bool(std::string_view name)>;

// Any name: for a tree the program unpacked whole, whose names came from what it unpacked.
bool any_name(std::string_view name);

// How deep a removal looks into a tree of folders below the one it removes; a tree deeper than
// the program ever makes is left whole.
inline constexpr int kMaxOwnTreeDepth = 64;

// What a folder of the program's own holds when it holds only what the program puts there:
// regular files whose names `files` accepts (none when empty), and the subfolders listed by name,
// each holding what its own shape says. With `any_folders`, a subfolder of any other name holds
// what this same shape holds, to any depth up to kMaxOwnTreeDepth (a tree unpacked whole: regular
// files and folders only); otherwise the depth of a removal is the depth of its shape.
struct OwnTree {
  struct Folder;
  OwnNames files;
  std::vector<Folder> folders;
  bool any_folders = false;
};
struct OwnTree::Folder {
  std::string name;
  OwnTree holds;
};

// Removes the folder `name` of the open folder when it is a folder (a link is never followed)
// holding nothing but regular files whose names `own` accepts: those files first, then the empty
// folder, all through descriptors. Anything else there (a link or any other entry, a subfolder, a
// name not its own) leaves the folder and everything in it where it is, with a Warn line that
// names `path` (the folder's path, for the line) and what was found; answers false then. Answers
// the error of a failed look or removal (ENOENT when nothing is there).
fs::FsResult<bool> remove_own_folder_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const OwnNames& own,
                                        const std::filesystem::path& path, std::string_view log_target,
                                        std::string* left = nullptr);

// The same over a tree: removes the folder `name` with everything in it when every entry at
// every depth is one `shape` names (each folder opened from its parent, no link followed), the
// deepest first. Anything else anywhere in it (a link, a FIFO, a name not its own, a folder where
// a file belongs or a file where a folder belongs) leaves the whole folder where it is, nothing in
// it removed, with a Warn line that names the folder where it was found and what; answers false
// then. An entry put there while the removal runs, or a subfolder swapped for another after it was
// looked at (which is not entered), stops it with that folder's error (ENOTEMPTY); an entry gone
// meanwhile is gone already.
// At most one descriptor per level of the tree is open at a time.
fs::FsResult<bool> remove_own_tree_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const OwnTree& shape,
                                      const std::filesystem::path& path, std::string_view log_target,
                                      std::string* left = nullptr);

}  // namespace palisor::owned_folder
