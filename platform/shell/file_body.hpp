// FileBody: the bytes that an answer sends from an open regular file, `length` bytes from
// `offset`, read through the file operations piece by piece as the answer is sent, so an answer of
// any size holds one piece in memory at a time. One reader at a time, on any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <span>

namespace palisor::shell {

class FileBody {
 public:
  FileBody(fs::FsOps& ops, fs::File file, std::uint64_t offset, std::uint64_t length);

  // How many bytes the answer sends.
  std::uint64_t length() const { return length_; }
  // Reads the next bytes of the range into `buffer` (at most its size); 0 once every byte of it
  // was read. A file that ends before the range does fails (EIO), as does a failed read.
  fs::FsResult<std::size_t> read(std::span<char> buffer);

 private:
  fs::FsOps& ops_;
  fs::File file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;  // bytes of the range read so far
};

}  // namespace palisor::shell
