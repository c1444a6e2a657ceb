// Durable whole-file replacement through a temporary sibling.
#include "platform/fs/write_file_durably.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

namespace palisor::fs {

std::filesystem::path durable_temp_path(const std::filesystem::path& target, const unsigned char (&random)[16]) {
  // Only the last extension goes: "archive.tar.gz" gives "archive.tar.tmp-" and the digits.
  std::string name = target.stem().string();
  name += ".tmp-";
  // Zero padding keeps two digits a byte (10 gives "0a"), so 16 bytes make 32.
  for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
  return target.parent_path() / name;
}

FsResult<void> write_file_durably(FsOps& fs, const std::filesystem::path& target, std::string_view bytes,
                                  mode_t mode) {
  unsigned char random[16];
  // RAND_bytes answers 1 only on success; a failure stops here, before any file is touched.
  if (RAND_bytes(random, sizeof random) != 1) {
    return std::unexpected(FsError{std::make_error_code(std::errc::io_error), "random number generator failed"});
  }
  return write_file_durably_via(fs, durable_temp_path(target, random), target, bytes, mode);
}

FsResult<void> write_file_durably_via(FsOps& fs, const std::filesystem::path& temp, const std::filesystem::path& target,
                                      std::string_view bytes, mode_t mode) {
  auto fail = [&](FsError error) -> FsResult<void> {
    (void)fs.remove(temp);  // best effort: the first error is the answer
    return std::unexpected(std::move(error));
  };

  auto file = fs.open(temp, OpenOptions{.write = true, .create = true, .truncate = true, .follow_links = false, .mode = mode});
  if (!file) return fail(file.error());
  if (auto written = fs.write_all(*file, bytes); !written) return fail(written.error());
  // Flushed before the rename: otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (auto synced = fs.sync_file(*file); !synced) return fail(synced.error());
  // Closed before the rename, so an error reported only at close still leaves the target
  // untouched.
  if (auto closed = fs.close(*file); !closed) return fail(closed.error());
  if (auto renamed = fs.rename(temp, target); !renamed) return fail(renamed.error());
  // The rename is in place; the folder flush makes it survive a power loss.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // No clean-up here: the rename has used up the temp name, and the target already holds the new
  // bytes when this error is answered.
  if (auto synced = fs.sync_folder(folder); !synced) return std::unexpected(synced.error());
  return {};
}

FsResult<void> write_file_durably(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  return write_file_durably(real_fs(), target, bytes, mode);
}

}  // namespace palisor::fs
