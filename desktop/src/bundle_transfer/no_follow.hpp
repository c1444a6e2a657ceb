// Opening and reading member files inside an open bundle folder without following links: a link
// (or anything that is not a plain file) in a member's place fails with "refusing reparse point at
// {path}". Synchronous; any thread.
#pragma once

#include "bundle_transfer/member_name.hpp"
#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::bundle_transfer {

enum class OpenMode : std::uint8_t {
  Append,     // an existing file, for appending
  CreateNew,  // a file that must not exist yet (EEXIST otherwise), for appending
  Read,       // an existing file, for reading
};

// Opens `name` inside `folder` (O_NOFOLLOW; reads also O_NONBLOCK, so a FIFO never blocks).
// A link or a non-regular file: ELOOP with the text "refusing reparse point at {path}".
fs::FsResult<fs::File> open_file_no_follow(fs::File& folder, std::string_view name, OpenMode mode, fs::FsOps& files);

// The whole content of `name` inside `folder`, opened as in open_file_no_follow (Read).
fs::FsResult<std::string> read_file_no_follow(fs::File& folder, std::string_view name, fs::FsOps& files);

// The whole content of an open file, read from its start into one buffer sized by its length.
fs::FsResult<std::string> read_open_file(fs::File& file, fs::FsOps& files);

// The folder holding `member` inside the open bundle folder: the bundle folder itself, or its
// "clips" folder opened into `clips` without following a link. Null when "clips" does not exist;
// "refusing symlinked directory {path}" for a link.
std::expected<fs::File*, std::string> member_folder(fs::File& bundle_folder, const MemberName& member, fs::File& clips,
                                                    fs::FsOps& files);

}  // namespace palisor::bundle_transfer
