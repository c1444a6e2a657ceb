// The temporary siblings that an interrupted `write_file_durably` leaves beside the program's own
// files in the data folder ("last-opened-by.json", "relocation-state.json", "instance-ending.json"),
// removed at start by the set-up step on the main thread once the instance lock is settled.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <string_view>

namespace palisor::startup {

// Whether `name` is a temporary sibling of one of those files ("<stem>.tmp-" and 32 lowercase hex digits).
bool is_durable_write_leftover(std::string_view name);

// Removes every such leftover in `data_dir` that is a regular file, through the open folder
// (core/owned_folder); a link or folder of that name, a folder that cannot be listed or an entry
// that cannot be removed is left as it is.
void remove_durable_write_leftovers(const std::filesystem::path& data_dir, fs::FsOps& files);

}  // namespace palisor::startup
