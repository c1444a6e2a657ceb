// A read-only file that lives only in memory (a sealed memfd), reachable by a path for libraries
// that open fonts and other resources by name. The path ("/proc/self/fd/N") stays valid and its
// bytes stay the same for as long as the object lives.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <span>
#include <string>

namespace palisor::fs {

class SealedMemoryFile {
 public:
  // A new file named `name` (shown in /proc only) holding `bytes`, sealed against any change.
  static FsResult<SealedMemoryFile> make(const std::string& name, std::span<const unsigned char> bytes);

  // The path under which this process opens the file.
  const std::filesystem::path& path() const { return path_; }
  // Its open descriptor (close-on-exec), for handing the file to a child.
  int descriptor() const { return file_.fd(); }

 private:
  SealedMemoryFile(File file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
  File file_;
  std::filesystem::path path_;
};

}  // namespace palisor::fs
