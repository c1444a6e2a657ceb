/*
 * Serves a fixed byte range of an open file through positioned reads, with done_ as its progress.
 */
#include "platform/shell/file_body.hpp"

#include <algorithm>
#include <cerrno>

namespace palisor::shell {

FileBody::FileBody(fs::FsOps& ops, fs::File file, std::uint64_t offset, std::uint64_t length)
    : ops_(ops), file_(std::move(file)), offset_(offset), length_(length) {}

fs::FsResult<std::size_t> FileBody::read(std::span<char> buffer) {
  const std::uint64_t left = length_ - done_;
  if (left == 0 || buffer.empty()) return 0;
  // With 10 bytes left and a buffer of 4, full reads take 4, 4 and 2.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
  auto got = ops_.read_at(file_, offset_ + done_, buffer.first(want));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) {
    // The file became shorter since its size was read: the answer cannot be finished.
    return std::unexpected(fs::FsError{std::error_code(EIO, std::system_category()),
                                       "the file ended before the bytes the answer announced"});
  }
  // Advancing by what arrived, not by what was asked, lets a short read resume at the right
  // offset; a failed read moves nothing.
  done_ += *got;
  return *got;
}

}  // namespace palisor::shell
