// The records, in the data folder, of the temporary copies that passphrase backups and snapshot
// exports make in users' folders, so that a copy cut off by any end (a kill, a crash, a power cut)
// is removed by the next start (backup/copy_sweep). Each record is a file of its own in the
// folder "unfinished-copies", named by a random token ("<token>.json"), written and flushed before
// its copy is made, and locked (flock) by its writer for as long as the copy may exist. The copy's
// name carries the same token ("<name>.<pid>.<n>.<token>.tmp"), so no other copy, of this process
// or of an image that started again with its process id and a counter from 0, has that name.
// Blocking; any thread.
#pragma once

#include "core/io_ports.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::backup {

// The records' folder in the data folder.
inline constexpr std::string_view kCopyRecordsFolderName = "unfinished-copies";
// A placed record's file name is its token and this; a record still being written has ".part".
inline constexpr std::string_view kCopyRecordSuffix = ".json";
inline constexpr std::string_view kUnplacedCopyRecordSuffix = ".part";
// A token: this many lowercase hexadecimal digits (64 random bits).
inline constexpr std::size_t kCopyTokenDigits = 16;

// The records' folder of the data folder that `io` names, or the data folder's failure text.
std::expected<std::filesystem::path, std::string> copy_records_folder(const IoPorts& io);

// Opens the records' folder as every folder of the program's own is opened (core/owned_folder):
// without following a link (O_DIRECTORY|O_NOFOLLOW); everything inside it is then reached through
// that descriptor. A missing folder is created when `create_missing`,
// else ENOENT. Whatever else has the folder's name (a symbolic link, a file, a FIFO) is never
// followed, opened or removed: it is renamed aside in the data folder
// ("unfinished-copies.set-aside-<pid>-<n>"), a log line says what it was, and a new folder of
// the program's own takes its place.
fs::FsResult<fs::File> open_copy_records_folder(fs::FsOps& fs, const std::filesystem::path& records_folder,
                                                bool create_missing);

// A record's file name taken apart: "<token>.json" (placed) or "<token>.part" (still being
// written), the token kCopyTokenDigits lowercase hexadecimal digits; nothing for any other name.
struct CopyRecordName {
  std::string_view token;
  bool placed = false;
};
std::optional<CopyRecordName> parse_copy_record_name(std::string_view name);

// What a placed record names: an absolute folder and a temporary copy's name in it that carries
// the record's own token (`token`, the record's file name without its suffix). Any other text
// names nothing of ours and answers why, in a log line's words: no copy of its own, or a folder
// or name that no command would take as a path (U+0000 in it, a ".." component, a separator in
// the name).
struct RecordedCopyPlace {
  std::filesystem::path folder;
  std::string name;
};
std::expected<RecordedCopyPlace, std::string> parse_copy_record(std::string_view text, std::string_view token);

// A record held by its copy's writer: its file, open and locked. Dropping it removes the record
// and then lets the lock go; the copy it names must be gone (renamed into place or removed) by then.
class CopyRecord {
 public:
  // Draws a token and writes into `records_folder` (opened by open_copy_records_folder, created
  // when missing) the record of the temporary copy of `target` in `folder` (an absolute path),
  // named with the token and the process's next counter value; flushes it and the folder, locked
  // from before it can be seen.
  static fs::FsResult<CopyRecord> write(fs::FsOps& fs, const std::filesystem::path& records_folder,
                                        const std::filesystem::path& folder, std::string_view target);

  CopyRecord(CopyRecord&& other) noexcept;
  CopyRecord& operator=(CopyRecord&&) = delete;
  CopyRecord(const CopyRecord&) = delete;
  CopyRecord& operator=(const CopyRecord&) = delete;
  ~CopyRecord();

  // The temporary copy's name the record holds now.
  const std::string& copy_name() const { return name_; }
  // Names the next counter value's name (same token) in place of the first (its name was taken),
  // flushed before that file is made.
  fs::FsResult<void> rename_copy();
  // The record's file.
  const std::filesystem::path& path() const { return path_; }

 private:
  CopyRecord(fs::FsOps& fs, fs::File records, fs::File file, std::string entry, std::filesystem::path path,
             std::filesystem::path folder, std::string target, std::string token)
      : fs_(&fs), records_(std::move(records)), file_(std::move(file)), entry_(std::move(entry)),
        path_(std::move(path)), folder_(std::move(folder)), target_(std::move(target)), token_(std::move(token)) {}
  fs::FsResult<void> put_name();
  fs::FsOps* fs_;
  fs::File records_;             // the records' folder, open: the record is removed inside it
  fs::File file_;                // open and locked while the record lives
  std::string entry_;            // the record's file name in the records' folder
  std::filesystem::path path_;   // empty once moved from
  std::filesystem::path folder_; // the copy's folder
  std::string target_;           // the destination's name
  std::string token_;
  std::string name_;             // the copy's name now
};

}  // namespace palisor::backup
