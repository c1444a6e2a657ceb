/*
 * Fills an anonymous memory file and then seals it; the object's open descriptor keeps both the
 * bytes and the /proc path alive.
 */
#include "platform/fs/sealed_memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace palisor::fs {

FsResult<SealedMemoryFile> SealedMemoryFile::make(const std::string& name, std::span<const unsigned char> bytes) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(FsError::from_errno(errno));
  std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  // Owns the descriptor from here on, so each early return below closes it.
  File file(fd, path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Sealing comes last because F_SEAL_WRITE refuses further writes; F_SEAL_SEAL then fixes the set
  // of seals itself.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(FsError::from_errno(errno));
  }
  return SealedMemoryFile(std::move(file), std::move(path));
}

}  // namespace palisor::fs
