#include "bundle_transfer/no_follow.hpp"

#include "companion/inbox.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <span>

namespace palisor::bundle_transfer {
namespace {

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
  auto meta = files.file_metadata(*opened);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->type != fs::FileType::Regular) return std::unexpected(refusing_reparse_point(path));
  return std::move(*opened);
}

fs::FsResult<std::string> read_open_file(fs::File& file, fs::FsOps& files) {
  auto meta = files.file_metadata(file);
  if (!meta) return std::unexpected(std::move(meta.error()));
  std::string content;
  // Every byte up to the length read is written by the reads, so none is cleared first.
  content.resize_and_overwrite(static_cast<std::size_t>(meta->size), [](char*, std::size_t n) { return n; });
  std::size_t length = 0;
  for (;;) {
    if (length == content.size()) {
      // The file may have grown since its length was taken: read on until the end.
      std::array<char, 1 << 16> more;
      auto got = files.read_at(file, length, more);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return content;
      content.append(more.data(), *got);
      length += *got;
      continue;
    }
    auto got = files.read_at(file, length, std::span(content.data() + length, content.size() - length));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    length += *got;
  }
  content.resize(length);
  return content;
}

fs::FsResult<std::string> read_file_no_follow(fs::File& folder, std::string_view name, fs::FsOps& files) {
  auto file = open_file_no_follow(folder, name, OpenMode::Read, files);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_open_file(*file, files);
}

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
