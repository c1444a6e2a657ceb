/*
 * Reads an open file from its start through positioned reads, up to 4096 bytes each, until an
 * empty read ends it or the limit is passed.
 */
#include "platform/fs/read_open_file.hpp"

#include <cerrno>
#include <utility>
#include <vector>

namespace palisor::fs {

FsResult<std::string> read_open_file(FsOps& fs, File& file, std::size_t limit) {
  std::string text;
  std::vector<char> buffer(4096);
  for (;;) {
    auto got = fs.read_at(file, text.size(), buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return text;
    text.append(buffer.data(), *got);
    // A text of exactly limit bytes passes; one more byte gives EFBIG.
    if (text.size() > limit) return std::unexpected(FsError::from_errno(EFBIG));
  }
}

}  // namespace palisor::fs
