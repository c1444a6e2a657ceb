// The real file operations, as thin POSIX calls that keep errno as the answer.
#include "platform/fs/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace palisor::fs {
namespace {

// Reads errno at the moment it is called, so it must come straight after the failing call. Where a
// close or another system call comes in between, the code saves errno first and builds the error
// from the saved number.
std::unexpected<FsError> last_error() { return std::unexpected(FsError::from_errno(errno)); }

// Retries a call interrupted by a signal.
template <class F>
auto retry(F&& call) {
  for (;;) {
    auto result = call();
    // Only -1 together with EINTR repeats the call. Any other result is returned with errno
    // untouched, so last_error still works after retry.
    if (result != -1 || errno != EINTR) return result;
  }
}

// Pipes, sockets and devices all end up as Other. Symlink can only come from a call that does not
// follow links, such as lstat.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Folder;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

Metadata metadata_of(const struct stat& info) {
  Metadata meta;
  meta.type = type_of(info.st_mode);
  meta.size = static_cast<std::uint64_t>(info.st_size);
  // Seconds and nanoseconds are added first and then cut to the resolution of the system clock, so
  // a coarser clock drops the remainder.
  meta.modified = std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds{info.st_mtim.tv_sec} + std::chrono::nanoseconds{info.st_mtim.tv_nsec})};
  meta.device = static_cast<std::uint64_t>(info.st_dev);
  meta.inode = static_cast<std::uint64_t>(info.st_ino);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits, which
  // type already holds: 0100644 becomes 0644.
  meta.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  meta.owner = static_cast<std::uint32_t>(info.st_uid);
  return meta;
}

// Asking for neither read nor write gives a read-only open. O_CLOEXEC is always set, so a program
// started through exec does not inherit the descriptor.
int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC;
  if (options.read && options.write) {
    flags |= O_RDWR;
  } else if (options.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  if (options.folder) flags |= O_DIRECTORY;
  return flags;
}

// A name inside an open folder must be one plain name: no separator, not "." or "..", and no NUL,
// which would end the name early at the system call.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Keeps the code for comparisons and its message for people, both made from the same number.
FsError FsError::from_errno(int error_number) {
  const std::error_code code(error_number, std::system_category());
  return FsError{code, code.message()};
}

// The switch has no default, so a compiler can warn when a new FsOp lacks a name. The last return
// serves values outside the enumeration.
std::string_view op_name(FsOp op) {
  switch (op) {
    case FsOp::Open: return "open";
    case FsOp::Write: return "write";
    case FsOp::SyncFile: return "sync_file";
    case FsOp::Close: return "close";
    case FsOp::SyncFolder: return "sync_folder";
    case FsOp::Rename: return "rename";
    case FsOp::Remove: return "remove";
    case FsOp::CreateFolders: return "create_folders";
    case FsOp::HardLink: return "hard_link";
    case FsOp::ReadFile: return "read_file";
    case FsOp::ListFolder: return "list_folder";
    case FsOp::Metadata: return "metadata";
    case FsOp::Exists: return "exists";
    case FsOp::FreeSpace: return "free_space";
    case FsOp::OpenFolder: return "open_folder";
    case FsOp::OpenAt: return "open_at";
    case FsOp::RenameAt: return "rename_at";
    case FsOp::RemoveAt: return "remove_at";
    case FsOp::MetadataAt: return "metadata_at";
    case FsOp::FileMetadata: return "file_metadata";
    case FsOp::ReadAt: return "read_at";
    case FsOp::LinkMetadata: return "link_metadata";
    case FsOp::SetFolderMode: return "set_folder_mode";
    case FsOp::CreateFolderAt: return "create_folder_at";
    case FsOp::WriteAt: return "write_at";
    case FsOp::SetLength: return "set_length";
    case FsOp::SetFileMode: return "set_file_mode";
    case FsOp::CreateSymlink: return "create_symlink";
    case FsOp::ReadLink: return "read_link";
    case FsOp::ListOpenFolder: return "list_open_folder";
    case FsOp::RemoveFolderAt: return "remove_folder_at";
    case FsOp::RenameNoReplaceAt: return "rename_at_no_replace";
    case FsOp::OpenFolderWithoutLinks: return "open_folder_without_links";
    case FsOp::OpenParentFolder: return "open_parent_folder";
  }
  return "unknown";
}

// Leaves -1 in the source, so exactly one File closes the descriptor.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the descriptor that the object is about to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// A close error is lost here. A caller that must know whether closing worked calls PosixFs::close
// first, which leaves nothing for the destructor to do.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it from then on.
int File::release() { return std::exchange(fd_, -1); }

FsResult<File> PosixFs::open(const std::filesystem::path& path, const OpenOptions& options) {
  // A folder is opened read-only whatever the write, create or truncate options say, because the
  // system does not open folders for writing.
  if (options.folder) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!options.follow_links) flags |= O_NOFOLLOW;
    const int fd = retry([&] { return ::open(path.c_str(), flags); });
    if (fd < 0) return last_error();
    return File(fd, path);
  }
  const int flags = open_flags(options);
  // The mode matters only when O_CREAT makes a new file, and the process umask still takes bits
  // away from it.
  const int fd = retry([&] { return ::open(path.c_str(), flags, options.mode); });
  if (fd < 0) return last_error();
  return File(fd, path);
}

// One write may take only part of the bytes, so the loop drops what was taken and goes on: of 10
// bytes with 4 written, the next call gets the last 6. After an error, the bytes already written
// stay in the file. Empty input makes no system call.
FsResult<void> PosixFs::write_all(File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry([&] { return ::write(file.fd(), bytes.data(), bytes.size()); });
    if (written < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

FsResult<void> PosixFs::sync_file(File& file) {
  if (retry([&] { return ::fsync(file.fd()); }) != 0) return last_error();
  return {};
}

FsResult<void> PosixFs::close(File& file) {
  // Released before closing, so the destructor cannot close the same number again after another
  // open has reused it. A second close of the same File answers EBADF.
  const int fd = file.release();
  if (fd < 0) return std::unexpected(FsError::from_errno(EBADF));
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0) return last_error();
  return {};
}

// Syncing a file does not by itself make its folder entry durable, so a new or renamed file needs
// its folder synced as well.
FsResult<void> PosixFs::sync_folder(const std::filesystem::path& folder) {
  const int fd = retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return last_error();
  const int rc = retry([&] { return ::fsync(fd); });
  // close may change errno, so the result of fsync is kept before it.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(FsError::from_errno(saved));
  return {};
}

// An existing file at the new path is replaced in one step. Both paths must be on the same file
// system, or the call fails with EXDEV.
FsResult<void> PosixFs::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

FsResult<void> PosixFs::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // unlink refuses folders, with EISDIR on Linux and EPERM elsewhere, so rmdir gets a try. It
  // removes only empty folders. A symlink never gets that far, since unlink removes the link
  // itself.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  // If rmdir was tried, errno is now its answer, so a folder with entries reports that it is not
  // empty.
  return last_error();
}

FsResult<void> PosixFs::create_folders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return std::unexpected(FsError::from_errno(ENOENT));
  // Walk down from the root, creating what is missing; an existing entry must be a folder.
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    // Skips the root and the empty part that a trailing slash leaves: "/a/b/" gives "/", "a", "b"
    // and "", so only /a and /a/b are made.
    if (part == current.root_path() || part.empty()) continue;
    // Creating first and looking afterwards copes with another process making the same folder in
    // between. The mode applies only to folders made here; existing ones keep theirs.
    if (::mkdir(current.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return last_error();
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder on the way down.
    if (::stat(current.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::unexpected(FsError::from_errno(ENOTDIR));
  }
  return {};
}

FsResult<void> PosixFs::hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return last_error();
  return {};
}

FsResult<std::string> PosixFs::read_file(const std::filesystem::path& path) {
  const int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return last_error();
  // The File closes the descriptor on every return. In the error case below, the error is built
  // before the destructor runs, so errno still belongs to read.
  File file(fd, path);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = retry([&] { return ::read(fd, buffer, sizeof buffer); });
    if (got < 0) return last_error();
    // A read of zero bytes marks the end. A short read does not, so the loop continues after one.
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

namespace {

// The names of an open folder stream but "." and ".."; closes the stream.
FsResult<std::vector<std::string>> read_names_and_close(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because other work in the loop may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int saved = errno;
      ::closedir(dir);
      // Names gathered before the failure are dropped, so a caller never mistakes a partial list
      // for a full one.
      if (saved != 0) return std::unexpected(FsError::from_errno(saved));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

FsResult<std::vector<std::string>> PosixFs::list_folder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return last_error();
  return read_names_and_close(dir);
}

// Follows links and describes the target, so a dangling link is an error here; link_metadata
// describes the link itself.
FsResult<Metadata> PosixFs::metadata(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_error();
  return metadata_of(info);
}

FsResult<bool> PosixFs::exists(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still exists.
  if (::lstat(path.c_str(), &info) == 0) return true;
  // Only these two errors prove that nothing is there. Others, such as a denied search in a parent
  // folder, leave the question open and go back as errors.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return last_error();
}

FsResult<std::uint64_t> PosixFs::free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return last_error();
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

FsResult<Metadata> PosixFs::link_metadata(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  return metadata_of(info);
}

// O_NOFOLLOW covers only the last part of the path; links in earlier parts are still followed.
// open_folder_without_links refuses those too.
FsResult<File> PosixFs::open_folder(const std::filesystem::path& folder) {
  const int fd = retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return last_error();
  return File(fd, folder);
}

FsResult<File> PosixFs::open_folder_without_links(const std::filesystem::path& folder) {
  // A NUL would cut the name short at the system call, so such a path is refused before anything
  // is opened.
  if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos) {
    return std::unexpected(FsError::from_errno(EINVAL));
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int root = retry([&] { return ::open("/", kFlags); });
  if (root < 0) return last_error();
  File current(root, folder);
  // Opens one part at a time, each relative to the folder before it, so O_NOFOLLOW applies to
  // every part. "/a/./b" opens "/", then a, then b. The path "/" alone returns the root.
  for (const auto& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(FsError::from_errno(EINVAL));
    const int next = retry([&] { return ::openat(current.fd(), name.c_str(), kFlags); });
    if (next < 0) return last_error();
    // The move assignment closes the previous folder, so the walk holds at most two descriptors
    // however deep the path is.
    current = File(next, folder);
  }
  return current;
}

// The kernel resolves ".." from the open descriptor, so this finds the parent the folder has now,
// even after a move. The path stored in the result is worked out from the old text alone. The
// parent of the root is the root itself.
FsResult<File> PosixFs::open_parent_folder(File& folder) {
  const int fd = retry([&] { return ::openat(folder.fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return last_error();
  return File(fd, folder.path().parent_path());
}

FsResult<File> PosixFs::open_at(File& folder, std::string_view name, const OpenOptions& options) {
  if (!is_plain_name(name)) return std::unexpected(FsError::from_errno(EINVAL));
  const std::string text(name);
  // Links are refused here even when the options ask to follow them, so the opened file is an
  // entry of this very folder.
  const int flags = open_flags(options) | O_NOFOLLOW;
  const int fd = retry([&] { return ::openat(folder.fd(), text.c_str(), flags, options.mode); });
  if (fd < 0) return last_error();
  return File(fd, folder.path() / text);
}

FsResult<void> PosixFs::rename_at(File& folder, std::string_view from, std::string_view to) {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(FsError::from_errno(EINVAL));
  // The views are copied into strings because the call needs NUL-terminated names; the temporaries
  // live until it returns. An existing file under the new name is replaced.
  if (::renameat(folder.fd(), std::string(from).c_str(), folder.fd(), std::string(to).c_str()) != 0) {
    return last_error();
  }
  return {};
}

FsResult<void> PosixFs::rename_at_no_replace(File& folder, std::string_view from, std::string_view to) {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(FsError::from_errno(EINVAL));
  // RENAME_NOREPLACE makes the check and the rename one step in the kernel: a taken name answers
  // EEXIST, with no gap in which another process could create it.
  if (::renameat2(folder.fd(), std::string(from).c_str(), folder.fd(), std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  return {};
}

FsResult<void> PosixFs::remove_at(File& folder, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(FsError::from_errno(EINVAL));
  // With flags 0 this removes files and links but not folders, which need remove_folder_at.
  if (::unlinkat(folder.fd(), std::string(name).c_str(), 0) != 0) return last_error();
  return {};
}

FsResult<void> PosixFs::create_folder_at(File& folder, std::string_view name, mode_t mode) {
  if (!is_plain_name(name)) return std::unexpected(FsError::from_errno(EINVAL));
  if (::mkdirat(folder.fd(), std::string(name).c_str(), mode) != 0) return last_error();
  return {};
}

FsResult<Metadata> PosixFs::metadata_at(File& folder, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(FsError::from_errno(EINVAL));
  struct stat info {};
  // Describes a link itself, not its target, in line with open_at.
  if (::fstatat(folder.fd(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return metadata_of(info);
}

// The copy shares its read position with the original descriptor, so without the rewind a second
// listing would begin where the first one ended.
FsResult<std::vector<std::string>> PosixFs::list_open_folder(File& folder) {
  // fdopendir takes the descriptor over: give it a copy, rewound, so the folder stays open.
  const int copy = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  ::lseek(copy, 0, SEEK_SET);
  DIR* dir = ::fdopendir(copy);
  // On failure the stream has not taken the copy, so it must be closed here; on success closedir
  // closes it.
  if (dir == nullptr) {
    const int saved = errno;
    ::close(copy);
    return std::unexpected(FsError::from_errno(saved));
  }
  ::rewinddir(dir);
  return read_names_and_close(dir);
}

FsResult<void> PosixFs::remove_folder_at(File& folder, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(FsError::from_errno(EINVAL));
  // AT_REMOVEDIR makes unlinkat act like rmdir, so the folder must be empty.
  if (::unlinkat(folder.fd(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

FsResult<Metadata> PosixFs::file_metadata(File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return last_error();
  return metadata_of(info);
}

// Reads at the given offset without moving the file's own position. It may return fewer bytes than
// the buffer holds, and zero at the end of the file.
FsResult<std::size_t> PosixFs::read_at(File& file, std::uint64_t offset, std::span<char> buffer) {
  const ssize_t got =
      retry([&] { return ::pread(file.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (got < 0) return last_error();
  return static_cast<std::size_t>(got);
}

// May write fewer bytes than given; unlike write_all it does not loop, so the caller continues
// from offset plus the returned count.
FsResult<std::size_t> PosixFs::write_at(File& file, std::uint64_t offset, std::string_view bytes) {
  const ssize_t put =
      retry([&] { return ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
  if (put < 0) return last_error();
  return static_cast<std::size_t>(put);
}

// A shorter length cuts the end off; a longer one fills the new part with zero bytes.
FsResult<void> PosixFs::set_length(File& file, std::uint64_t length) {
  if (retry([&] { return ::ftruncate(file.fd(), static_cast<off_t>(length)); }) != 0) return last_error();
  return {};
}

FsResult<void> PosixFs::set_folder_mode(const std::filesystem::path& folder, mode_t mode) {
  // The descriptor names the folder itself, so a link swapped in cannot redirect the change.
  const int fd = retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    // With O_DIRECTORY a link answers ENOTDIR; tell it apart from a file.
    const int saved = errno;
    struct stat info {};
    // lstat overwrites errno, which is why the open error was saved. A link is reported as ELOOP,
    // while a plain file keeps ENOTDIR.
    if (saved == ENOTDIR && ::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return std::unexpected(FsError::from_errno(ELOOP));
    }
    return std::unexpected(FsError::from_errno(saved));
  }
  const int rc = ::fchmod(fd, mode);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(FsError::from_errno(saved));
  return {};
}

FsResult<void> PosixFs::set_file_mode(File& file, mode_t mode) {
  // Works on the open file, so a rename of its path in the meantime does not matter.
  if (::fchmod(file.fd(), mode) != 0) return last_error();
  return {};
}

FsResult<void> PosixFs::create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // The target is stored as text and need not exist. A relative target is resolved from the folder
  // that holds the link.
  if (::symlink(target.c_str(), link.c_str()) != 0) return last_error();
  return {};
}

FsResult<std::filesystem::path> PosixFs::read_link(const std::filesystem::path& link) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return last_error();
    // readlink cuts a long target without an error, so a full buffer may mean lost bytes. A target
    // of 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

FsOps& real_fs() {
  // Never destroyed: a thread left in a call that hangs (a dead network mount) may still use it
  // when the program ends.
  static auto* fs = new PosixFs();
  return *fs;
}

}  // namespace palisor::fs
