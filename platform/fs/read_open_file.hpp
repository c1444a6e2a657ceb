// read_open_file: the whole content of a file already opened (and judged) by the caller, up to a
// limit, so that a file that grows or was never small costs at most the limit. Any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstddef>
#include <string>

namespace palisor::fs {

// Reads `file` from its start to its end; EFBIG once it holds more than `limit` bytes.
FsResult<std::string> read_open_file(FsOps& fs, File& file, std::size_t limit);

}  // namespace palisor::fs
