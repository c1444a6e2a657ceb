/*
 * Opens member files relative to an already open folder and reads them whole. Each open goes
 * through open_file_no_follow, which refuses links at the open itself and other non-regular files
 * by a type check on the opened handle. member_folder picks the folder to open in, and
 * read_file_no_follow joins the open with read_open_file.
 */
#include "bundle_transfer/no_follow.hpp"

#include "companion/inbox.hpp"
#include "core/uninitialized_resize.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace palisor::bundle_transfer {
namespace {

// Keeps ELOOP as the error number under the new text, so callers can still tell this refusal by
// number.
fs::FsError refusing_reparse_point(const std::filesystem::path& path) {
  fs::FsError error = fs::FsError::from_errno(ELOOP);
  error.message = fmt::format("refusing reparse point at {}", path.string());
  return error;
}

}  // namespace

fs::FsResult<fs::File> open_file_no_follow(fs::File& folder, std::string_view name, OpenMode mode, fs::FsOps& files) {
  fs::OpenOptions options;
  options.follow_links = false;
  switch (mode) {
    case OpenMode::Append:
      options.create = false;
      options.append = true;
      break;
    case OpenMode::CreateNew:
      options.create = true;
      options.exclusive = true;
      options.append = true;
      break;
    case OpenMode::Read:
      options.read = true;
      options.write = false;
      options.create = false;
      options.non_blocking = true;
      break;
  }
  const std::filesystem::path path = folder.path() / std::string(name);
  auto opened = files.open_at(folder, name, options);
  if (!opened) {
    if (opened.error().error_number() == ELOOP) return std::unexpected(refusing_reparse_point(path));
    return std::unexpected(std::move(opened.error()));
  }
  // The type is read from the open handle, not by name, so the file checked is the file returned
  // even if the name is replaced in between.
  auto meta = files.file_metadata(*opened);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->type != fs::FileType::Regular) return std::unexpected(refusing_reparse_point(path));
  return std::move(*opened);
}

fs::FsResult<std::string> read_open_file(fs::File& file, fs::FsOps& files) {
  // Read straight into a result sized from the file's length (one byte more sees the end), so a
  // large member costs one allocation and no copies; a file that grows meanwhile is read on.
  std::size_t capacity = 1 << 16;
  // A length of 5 gives a buffer of 6: one read can take the 5 bytes, and the next still has room
  // and answers 0 for the end. The extra byte also keeps the capacity of an empty file above zero;
  // from zero, doubling would never grow the buffer. Without metadata the start is 64 KiB.
  if (auto meta = files.file_metadata(file)) capacity = static_cast<std::size_t>(meta->size) + 1;
  std::string content;
  std::size_t have = 0;
  resize_uninitialized(content, capacity);
  for (;;) {
    if (have == content.size()) resize_uninitialized(content, have * 2);
    auto got = files.read_at(file, have, std::span<char>(content.data() + have, content.size() - have));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    have += *got;
  }
  // Cuts off the tail that was never filled, whose bytes are uninitialised.
  content.resize(have);
  return content;
}

fs::FsResult<std::string> read_file_no_follow(fs::File& folder, std::string_view name, fs::FsOps& files) {
  auto file = open_file_no_follow(folder, name, OpenMode::Read, files);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_open_file(*file, files);
}

// The pointer refers to one of the caller's two File objects, so both must stay alive while it is
// used. Callers have to tell three answers apart: an error, null for an absent "clips" folder, and
// a folder.
std::expected<fs::File*, std::string> member_folder(fs::File& bundle_folder, const MemberName& member, fs::File& clips,
                                                    fs::FsOps& files) {
  if (!member.is_clip()) return &bundle_folder;
  auto opened = companion::open_subfolder(bundle_folder, "clips", files);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return nullptr;
  clips = std::move(**opened);
  return &clips;
}

}  // namespace palisor::bundle_transfer
