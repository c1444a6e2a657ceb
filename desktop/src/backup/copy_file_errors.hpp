// Why the database engine failed on a temporary copy. The engine answers a re-key whose journal or
// page writes failed as done (it rolls the re-key back in silence, and the copy then only fails to
// open with the passphrase: "file is not a database"), so the connection that re-keys the copy is
// opened through a file layer of its own (an SQLite VFS over the default one) that notes the
// first failed open, read, write, truncation or flush of the copy and of the files beside it,
// with the engine's result code and the system's error number. The notes are the calling
// thread's: one CopyFileErrors at a time on a thread, around the connection's whole life there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace palisor::backup {

// A failed file operation of the engine.
struct CopyFileFailure {
  int result_code = 0;   // the engine's (extended) result code, for example SQLITE_FULL
  int error_number = 0;  // the system's errno, 0 when the layer below said none
};

// Notes the failures of the copy's files on this thread while it lives.
class CopyFileErrors {
 public:
  CopyFileErrors();
  ~CopyFileErrors();
  CopyFileErrors(const CopyFileErrors&) = delete;
  CopyFileErrors& operator=(const CopyFileErrors&) = delete;

  // The first failure noted so far.
  const std::optional<CopyFileFailure>& first() const { return first_; }
  // Notes a failure unless one is noted already (the file layer calls it).
  void note(const CopyFileFailure& failure);

 private:
  std::optional<CopyFileFailure> first_;
  CopyFileErrors* outer_;  // the notes this one hides while it lives
};

// The name under which the engine opens `path` through the noting layer: a "file:" URI naming
// the layer, for a connection opened with URI file names.
std::string noted_copy_uri(const std::filesystem::path& path);

// The failure in the user's words, naming `folder`: no room left, a folder that cannot be
// written to, or an error of the disk; nothing for a failure of another kind.
std::optional<std::string> copy_failure_words(const CopyFileFailure& failure, const std::filesystem::path& folder);

}  // namespace palisor::backup
