// write_file_durably: replaces a whole file so that a reader finds either the old content or the
// complete new one, even after a crash: temp sibling, write, fsync, rename, fsync of the folder.
// Any thread; two writes of the same target must not overlap (their temp names never collide).
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string_view>

namespace palisor::fs {

// The temp sibling for a target: its name with the last extension replaced by "tmp-" and 32
// lowercase hex digits of `random` ("state.json" -> "state.tmp-<hex>", "notes" -> "notes.tmp-<hex>").
std::filesystem::path durable_temp_path(const std::filesystem::path& target, const unsigned char (&random)[16]);

// Writes `bytes` to `target` durably; answers the first error. Creates no folders. On failure
// the temp file is removed and the target keeps its previous content. A new file gets `mode`.
FsResult<void> write_file_durably(FsOps& fs, const std::filesystem::path& target, std::string_view bytes,
                                  mode_t mode = 0600);

// The same through a temp file the caller names (beside the target); an existing temp file is
// replaced, a link in its place is refused, never followed.
FsResult<void> write_file_durably_via(FsOps& fs, const std::filesystem::path& temp, const std::filesystem::path& target,
                                      std::string_view bytes, mode_t mode = 0600);

// The same with the real file operations.
FsResult<void> write_file_durably(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

}  // namespace palisor::fs
