// The one way the program opens and clears a folder of its own inside the data folder (records of
// copies, dictation temp, recovery, their staging folders): opened without following a link, what
// stands in its place set aside untouched, and only entries named as the program names its own
// removed, each through the open folder's descriptor. Blocking; any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace palisor::owned_folder {

// How a folder of the program's own is spoken of in its log lines, and where they go.
struct FolderWords {
  std::string_view what;        // "a folder of records of copies", after "… is a symbolic link, not "
  std::string_view log_target;  // "palisor_lib::backup"
};

// How a folder is opened to be read and reached into by the *_at calls: read only, never created.
inline constexpr fs::OpenOptions kFolderOnly{.read = true, .write = false, .create = false, .folder = true};

// Opens `folder` without following a final link (O_DIRECTORY|O_NOFOLLOW); everything inside it is
// then reached through that descriptor. A missing folder is created (mode 0700, with its missing
// parents) when `create_missing`, else ENOENT. Whatever else has the folder's name (a symbolic
// link, a file, a FIFO) is never followed, opened or removed: it is renamed aside in its parent
// ("<name>.set-aside-<pid>-<n>"), a Warn line says what it was, and a new folder of the program's
// own takes its place. What cannot be set aside is left with a Warn line, and its error answered.
fs::FsResult<fs::File> open_owned_folder(fs::FsOps& fs, const std::filesystem::path& folder, bool create_missing,
                                         const FolderWords& words);

// What an entry is, in a log line's words: "a folder", "a symbolic link", "a FIFO, socket or
// device", "a file of 12 bytes".
std::string entry_kind_text(const fs::Metadata& entry);

// Removes `name` of the open folder when it is a regular file (a final link never followed);
// answers false, removing nothing, for a link, a folder or anything else of that name, and the
// error (ENOENT when nothing is there) of a failed look or removal.
fs::FsResult<bool> remove_own_file_at(fs::FsOps& fs, fs::File& folder, std::string_view name);

// Whether a name inside one of the program's folders is one the program gives its own files there.
using OwnNames = std::function<bool(std::string_view name)>;

// Removes the folder `name` of the open folder when it is a folder (a link is never followed)
// holding nothing but regular files whose names `own` accepts: those files first, then the empty
// folder, all through descriptors. Anything else there (a link or any other entry, a subfolder, a
// name not its own) leaves the folder and everything in it where it is, with a Warn line that
// names `path` (the folder's path, for the line) and what was found; answers false then. Answers
// the error of a failed look or removal (ENOENT when nothing is there).
fs::FsResult<bool> remove_own_folder_at(fs::FsOps& fs, fs::File& folder, std::string_view name, const OwnNames& own,
                                        const std::filesystem::path& path, std::string_view log_target);

}  // namespace palisor::owned_folder
