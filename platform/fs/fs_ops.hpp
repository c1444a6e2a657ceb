// FsOps: the file operations whose failures the program must handle (create, write, flush,
// rename, remove, list, ...). The program uses real_fs(); tests wrap it in FaultyFs to make a
// chosen operation fail. Every operation may be called from any thread; a File is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace palisor::fs {

// An operating-system failure: the error number and the system's description of it.
struct FsError {
  std::error_code code;
  std::string message;  // for example "No such file or directory"

  // The error of an errno value, with the system's description.
  static FsError from_errno(int error_number);
  // The errno value (0 when the error is not a system error).
  int error_number() const { return code.category() == std::system_category() ? code.value() : 0; }
};

template <class T>
using FsResult = std::expected<T, FsError>;

// How open() opens a file. Without `read` the file is opened for writing only.
struct OpenOptions {
  bool read = false;
  bool write = true;
  bool create = true;
  bool truncate = false;
  bool append = false;
  bool exclusive = false;  // fail with EEXIST when the file exists
  bool follow_links = true;   // false: a final symbolic link fails with ELOOP (O_NOFOLLOW)
  bool non_blocking = false;  // O_NONBLOCK: opening a FIFO or device never waits for a peer
  bool folder = false;        // open a folder (read only; fails with ENOTDIR for anything else)
  mode_t mode = 0600;      // permissions of a file this call creates
};

// An open descriptor (close-on-exec). Move-only; the destructor closes it and ignores errors:
// call FsOps::close() where a failed close matters.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the file was opened under.
  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership of the descriptor and answers it.
  int release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

enum class FileType { Regular, Folder, Symlink, Other };

struct Metadata {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // The file's identity: equal for two names (hard links) of one file and across renames.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The permission bits (st_mode & 07777).
  std::uint32_t mode = 0;
  // The owning user's id (st_uid).
  std::uint32_t owner = 0;
};

// The operations, named for fault injection.
enum class FsOp {
  Open, Write, SyncFile, Close, SyncFolder, Rename, Remove, CreateFolders, HardLink, ReadFile,
  ListFolder, Metadata, Exists, FreeSpace, SetFolderMode,
  // Operations on open descriptors and on names inside an open folder.
  OpenFolder, OpenAt, RenameAt, RemoveAt, MetadataAt, FileMetadata, ReadAt, LinkMetadata, CreateFolderAt,
  WriteAt, SetLength, SetFileMode, ListOpenFolder, RemoveFolderAt,
  // Symbolic links.
  CreateSymlink, ReadLink,
  // A rename inside an open folder that never replaces an existing entry.
  RenameNoReplaceAt,
  // A folder opened one component at a time, no link followed; the folder holding an open folder.
  OpenFolderWithoutLinks, OpenParentFolder
};

// The operation's name as tests and messages spell it ("open", "write", ...).
std::string_view op_name(FsOp op);

class FsOps {
 public:
  virtual ~FsOps() = default;

  // Opens (and perhaps creates) a file.
  virtual FsResult<File> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
  // Writes every byte, retrying short writes and interrupted calls.
  virtual FsResult<void> write_all(File& file, std::string_view bytes) = 0;
  // Flushes the file's data and metadata to the disk (fsync).
  virtual FsResult<void> sync_file(File& file) = 0;
  // Closes the descriptor and answers the close error; the File is closed either way.
  virtual FsResult<void> close(File& file) = 0;
  // Flushes a folder's entries to the disk, so a rename inside it survives a power loss.
  virtual FsResult<void> sync_folder(const std::filesystem::path& folder) = 0;
  // Renames, replacing an existing target.
  virtual FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file, a link or an empty folder.
  virtual FsResult<void> remove(const std::filesystem::path& path) = 0;
  // Creates the folder and its missing parents (each new one with `mode`); an existing folder is fine.
  virtual FsResult<void> create_folders(const std::filesystem::path& folder, mode_t mode = 0700) = 0;
  // Gives an existing file a second name.
  virtual FsResult<void> hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) = 0;
  // The whole content of a file.
  virtual FsResult<std::string> read_file(const std::filesystem::path& path) = 0;
  // The names in a folder (not "." or ".."), in no particular order.
  virtual FsResult<std::vector<std::string>> list_folder(const std::filesystem::path& folder) = 0;
  // Type, size and modification time (symbolic links followed).
  virtual FsResult<Metadata> metadata(const std::filesystem::path& path) = 0;
  // Whether the path names something; false only for a missing entry, other failures are errors.
  virtual FsResult<bool> exists(const std::filesystem::path& path) = 0;
  // Bytes available to this user on the file system holding the path.
  virtual FsResult<std::uint64_t> free_space(const std::filesystem::path& path) = 0;

  // Type, size and identity of the entry itself: a final symbolic link is not followed (lstat).
  virtual FsResult<Metadata> link_metadata(const std::filesystem::path& path) = 0;
  // Opens a folder for the *_at operations without following a final link (O_DIRECTORY|O_NOFOLLOW).
  virtual FsResult<File> open_folder(const std::filesystem::path& folder) = 0;
  // Opens an absolute folder one component at a time from the root, each component from the
  // folder opened before it with O_DIRECTORY|O_NOFOLLOW, so no link anywhere on the path is
  // followed: a link on the way fails with ELOOP or ENOTDIR, a relative path, a ".." component
  // or a NUL in the path with EINVAL. An implementation that does not offer it answers ENOSYS.
  virtual FsResult<File> open_folder_without_links(const std::filesystem::path& folder) {
    (void)folder;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Opens the folder that holds the open folder (its ".."), read only; the root answers itself.
  // An implementation that does not offer it answers ENOSYS.
  virtual FsResult<File> open_parent_folder(File& folder) {
    (void)folder;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Every `name` inside an open folder is one plain name: one holding "/" or NUL, or "." or "..",
  // fails with EINVAL.
  // Opens `name` inside the open folder; never follows a final link (O_NOFOLLOW), whatever the options.
  virtual FsResult<File> open_at(File& folder, std::string_view name, const OpenOptions& options) = 0;
  // Renames `from` to `to`, both inside the open folder, replacing an existing `to` (renameat).
  virtual FsResult<void> rename_at(File& folder, std::string_view from, std::string_view to) = 0;
  // Renames `from` to `to`, both inside the open folder, failing with EEXIST when `to` exists
  // (renameat2 with RENAME_NOREPLACE). An implementation that does not offer it answers ENOSYS.
  virtual FsResult<void> rename_at_no_replace(File& folder, std::string_view from, std::string_view to) {
    (void)folder, (void)from, (void)to;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Removes the file or link `name` inside the open folder (unlinkat).
  virtual FsResult<void> remove_at(File& folder, std::string_view name) = 0;
  // Creates the new folder `name` inside the open folder (mkdirat); an existing entry fails with
  // EEXIST. An implementation that does not offer it answers ENOSYS.
  virtual FsResult<void> create_folder_at(File& folder, std::string_view name, mode_t mode = 0700) {
    (void)folder, (void)name, (void)mode;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Type, size and identity of `name` inside the open folder, a final link not followed.
  virtual FsResult<Metadata> metadata_at(File& folder, std::string_view name) = 0;
  // The names in the open folder, without "." and "..". An implementation that does not offer
  // it answers ENOSYS.
  virtual FsResult<std::vector<std::string>> list_open_folder(File& folder) {
    (void)folder;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Removes the empty folder `name` inside the open folder (unlinkat with AT_REMOVEDIR); a link
  // in its place fails with ENOTDIR. An implementation that does not offer it answers ENOSYS.
  virtual FsResult<void> remove_folder_at(File& folder, std::string_view name) {
    (void)folder, (void)name;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Type, size and identity of an open file (fstat).
  virtual FsResult<Metadata> file_metadata(File& file) = 0;
  // Reads up to `buffer.size()` bytes at `offset` without moving the file position (pread);
  // answers the count, 0 at the end of the file.
  virtual FsResult<std::size_t> read_at(File& file, std::uint64_t offset, std::span<char> buffer) = 0;
  // Writes up to `bytes.size()` bytes at `offset` without moving the file position (pwrite);
  // answers the count, which may be short (0 included). Interrupted calls are retried.
  virtual FsResult<std::size_t> write_at(File& file, std::uint64_t offset, std::string_view bytes) {
    (void)file, (void)offset, (void)bytes;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Sets the file's length, cutting it or extending it with zeros (ftruncate).
  virtual FsResult<void> set_length(File& file, std::uint64_t length) {
    (void)file, (void)length;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Sets the permission bits of a folder; a symbolic link in its place fails with ELOOP and is
  // left alone, anything else that is not a folder fails with ENOTDIR.
  virtual FsResult<void> set_folder_mode(const std::filesystem::path& folder, mode_t mode) = 0;
  // Sets the permission bits of an open file (fchmod). An implementation that does not offer it
  // answers ENOSYS.
  virtual FsResult<void> set_file_mode(File& file, mode_t mode) {
    (void)file, (void)mode;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // Creates the symbolic link `link` holding `target` as written (symlink); an existing entry at
  // `link` fails with EEXIST. An implementation that does not offer it answers ENOSYS.
  virtual FsResult<void> create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    (void)target, (void)link;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
  // The text a symbolic link holds (readlink); EINVAL when the entry is not a link.
  virtual FsResult<std::filesystem::path> read_link(const std::filesystem::path& link) {
    (void)link;
    return std::unexpected(FsError::from_errno(ENOSYS));
  }
};

// The real operations (POSIX calls).
class PosixFs final : public FsOps {
 public:
  FsResult<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
  FsResult<void> write_all(File& file, std::string_view bytes) override;
  FsResult<void> sync_file(File& file) override;
  FsResult<void> close(File& file) override;
  FsResult<void> sync_folder(const std::filesystem::path& folder) override;
  FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FsResult<void> remove(const std::filesystem::path& path) override;
  FsResult<void> create_folders(const std::filesystem::path& folder, mode_t mode = 0700) override;
  FsResult<void> hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) override;
  FsResult<std::string> read_file(const std::filesystem::path& path) override;
  FsResult<std::vector<std::string>> list_folder(const std::filesystem::path& folder) override;
  FsResult<Metadata> metadata(const std::filesystem::path& path) override;
  FsResult<bool> exists(const std::filesystem::path& path) override;
  FsResult<std::uint64_t> free_space(const std::filesystem::path& path) override;
  FsResult<Metadata> link_metadata(const std::filesystem::path& path) override;
  FsResult<File> open_folder(const std::filesystem::path& folder) override;
  FsResult<File> open_folder_without_links(const std::filesystem::path& folder) override;
  FsResult<File> open_parent_folder(File& folder) override;
  FsResult<File> open_at(File& folder, std::string_view name, const OpenOptions& options) override;
  FsResult<void> rename_at(File& folder, std::string_view from, std::string_view to) override;
  FsResult<void> rename_at_no_replace(File& folder, std::string_view from, std::string_view to) override;
  FsResult<void> remove_at(File& folder, std::string_view name) override;
  FsResult<void> create_folder_at(File& folder, std::string_view name, mode_t mode = 0700) override;
  FsResult<Metadata> metadata_at(File& folder, std::string_view name) override;
  FsResult<std::vector<std::string>> list_open_folder(File& folder) override;
  FsResult<void> remove_folder_at(File& folder, std::string_view name) override;
  FsResult<Metadata> file_metadata(File& file) override;
  FsResult<std::size_t> read_at(File& file, std::uint64_t offset, std::span<char> buffer) override;
  FsResult<std::size_t> write_at(File& file, std::uint64_t offset, std::string_view bytes) override;
  FsResult<void> set_length(File& file, std::uint64_t length) override;
  FsResult<void> set_folder_mode(const std::filesystem::path& folder, mode_t mode) override;
  FsResult<void> set_file_mode(File& file, mode_t mode) override;
  FsResult<void> create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) override;
  FsResult<std::filesystem::path> read_link(const std::filesystem::path& link) override;
};

// The process's real file operations.
FsOps& real_fs();

}  // namespace palisor::fs
