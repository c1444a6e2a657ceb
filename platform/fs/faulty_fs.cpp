// FaultyFs: counts calls, applies the fault rules, forwards the rest.
#include "platform/fs/faulty_fs.hpp"

#include <fnmatch.h>

namespace palisor::fs {
namespace {

// The pattern must cover the whole path text: "*.tmp" matches "/a/b.tmp", "b.tmp" does not. An
// error from fnmatch is also nonzero and so counts as no match.
bool matches(const std::string& pattern, const std::filesystem::path& path) {
  return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

}  // namespace

// The rule starts with a count of its own at 0, so calls made before it was added do not use up
// its `skip`.
void FaultyFs::inject(Fault fault) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(fault)});
}

// Calls already held stay held, because they wait for released_ and not for their rule. The count
// of injected failures stays as well.
void FaultyFs::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Looks up with find, since operator[] would insert an entry and cannot be used on a const map; an
// operation never called answers 0.
int FaultyFs::calls(FsOp op) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// A held call that is to fail is counted here only once it has been released.
int FaultyFs::injected_failures() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

// held_ never goes down, so calls released earlier still count towards `count`. The wait gives up
// mutex_ while it sleeps, which is what lets those calls enter check(); false means the limit
// passed first.
bool FaultyFs::wait_until_held(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

// Nothing sets released_ back to false, so after the first release this object holds no call
// again.
void FaultyFs::release_held() {
  {
    // The flag changes under the mutex, so a call that has just tested it and is about to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  // Held calls and wait_until_held() share this condition variable, so waking a single waiter
  // could pick the wrong one.
  held_changed_.notify_all();
}

// The first rule that fires decides the call; a rule still skipping or used up passes it on to the
// next. With skip 1 and times 2, matching calls 0 and 3 pass the rule while 1 and 2 fail. Rules
// after the one that fires do not count the call.
std::optional<FsError> FaultyFs::check(FsOp op, const std::filesystem::path& a, const std::filesystem::path* b) {
  std::unique_lock lock(mutex_);
  ++calls_[op];
  for (Rule& rule : rules_) {
    const Fault& f = rule.fault;
    if (f.op != op) continue;
    // A call with two paths counts once for the rule, even when both match.
    if (!matches(f.path_pattern, a) && (b == nullptr || !matches(f.path_pattern, *b))) continue;
    const int index = rule.matched++;
    if (index < f.skip) continue;
    // kAlways is -1 and must be ruled out before the sum: with it, skip + times would lie below
    // every index that gets here and the rule would never fire.
    if (f.times != Fault::kAlways && index >= f.skip + f.times) continue;
    if (f.hold) {
      const int error_number = f.error_number;  // the rule may move while the lock is let go
      ++held_;
      held_changed_.notify_all();
      // Other calls, inject() and clear() can run during this wait, so neither `rule` nor `f` nor
      // the loop may be used after it. Once released_ is set, the wait returns at once.
      held_changed_.wait(lock, [this] { return released_; });
      // Lets the call through without asking the later rules.
      if (error_number == 0) return std::nullopt;
      ++injected_;
      return FsError::from_errno(error_number);
    }
    ++injected_;
    return FsError::from_errno(f.error_number);
  }
  return std::nullopt;
}

// As in the other forwards, check() has let go of the mutex before the inner call runs, so a slow
// operation blocks no other thread. An injected error returns before the inner call, leaving the
// disk untouched.
FsResult<File> FaultyFs::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (auto error = check(FsOp::Open, path)) return std::unexpected(*error);
  return inner_.open(path, options);
}

// Counts as one Write however many system calls the inner one needs, and an injected failure
// writes no bytes at all.
FsResult<void> FaultyFs::write_all(File& file, std::string_view bytes) {
  if (auto error = check(FsOp::Write, file.path())) return std::unexpected(*error);
  return inner_.write_all(file, bytes);
}

// DestinationFolder::sync() arrives here with its folder, so a rule meant for it must name
// SyncFile, not SyncFolder.
FsResult<void> FaultyFs::sync_file(File& file) {
  if (auto error = check(FsOp::SyncFile, file.path())) return std::unexpected(*error);
  return inner_.sync_file(file);
}

FsResult<void> FaultyFs::close(File& file) {
  if (auto error = check(FsOp::Close, file.path())) {
    (void)inner_.close(file);  // a failed close still releases the descriptor
    return std::unexpected(*error);
  }
  return inner_.close(file);
}

FsResult<void> FaultyFs::sync_folder(const std::filesystem::path& folder) {
  if (auto error = check(FsOp::SyncFolder, folder)) return std::unexpected(*error);
  return inner_.sync_folder(folder);
}

// Both paths go to check(), so a rule can pick the rename by its source or by its target.
FsResult<void> FaultyFs::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto error = check(FsOp::Rename, from, &to)) return std::unexpected(*error);
  return inner_.rename(from, to);
}

FsResult<void> FaultyFs::remove(const std::filesystem::path& path) {
  if (auto error = check(FsOp::Remove, path)) return std::unexpected(*error);
  return inner_.remove(path);
}

FsResult<void> FaultyFs::create_folders(const std::filesystem::path& folder, mode_t mode) {
  if (auto error = check(FsOp::CreateFolders, folder)) return std::unexpected(*error);
  return inner_.create_folders(folder, mode);
}

FsResult<void> FaultyFs::hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (auto error = check(FsOp::HardLink, existing, &link)) return std::unexpected(*error);
  return inner_.hard_link(existing, link);
}

FsResult<std::string> FaultyFs::read_file(const std::filesystem::path& path) {
  if (auto error = check(FsOp::ReadFile, path)) return std::unexpected(*error);
  return inner_.read_file(path);
}

FsResult<std::vector<std::string>> FaultyFs::list_folder(const std::filesystem::path& folder) {
  if (auto error = check(FsOp::ListFolder, folder)) return std::unexpected(*error);
  return inner_.list_folder(folder);
}

FsResult<Metadata> FaultyFs::metadata(const std::filesystem::path& path) {
  if (auto error = check(FsOp::Metadata, path)) return std::unexpected(*error);
  return inner_.metadata(path);
}

FsResult<bool> FaultyFs::exists(const std::filesystem::path& path) {
  if (auto error = check(FsOp::Exists, path)) return std::unexpected(*error);
  return inner_.exists(path);
}

FsResult<std::uint64_t> FaultyFs::free_space(const std::filesystem::path& path) {
  if (auto error = check(FsOp::FreeSpace, path)) return std::unexpected(*error);
  return inner_.free_space(path);
}

FsResult<Metadata> FaultyFs::link_metadata(const std::filesystem::path& path) {
  if (auto error = check(FsOp::LinkMetadata, path)) return std::unexpected(*error);
  return inner_.link_metadata(path);
}

FsResult<File> FaultyFs::open_folder(const std::filesystem::path& folder) {
  if (auto error = check(FsOp::OpenFolder, folder)) return std::unexpected(*error);
  return inner_.open_folder(folder);
}

FsResult<File> FaultyFs::open_folder_without_links(const std::filesystem::path& folder) {
  if (auto error = check(FsOp::OpenFolderWithoutLinks, folder)) return std::unexpected(*error);
  return inner_.open_folder_without_links(folder);
}

FsResult<File> FaultyFs::open_parent_folder(File& folder) {
  if (auto error = check(FsOp::OpenParentFolder, folder.path())) return std::unexpected(*error);
  return inner_.open_parent_folder(folder);
}

FsResult<File> FaultyFs::open_at(File& folder, std::string_view name, const OpenOptions& options) {
  if (auto error = check(FsOp::OpenAt, folder.path() / name)) return std::unexpected(*error);
  return inner_.open_at(folder, name, options);
}

FsResult<void> FaultyFs::rename_at(File& folder, std::string_view from, std::string_view to) {
  // A named local, because check() takes the second path by pointer.
  const std::filesystem::path target = folder.path() / to;
  if (auto error = check(FsOp::RenameAt, folder.path() / from, &target)) return std::unexpected(*error);
  return inner_.rename_at(folder, from, to);
}

// Has an operation of its own: a rule on RenameAt leaves this call alone.
FsResult<void> FaultyFs::rename_at_no_replace(File& folder, std::string_view from, std::string_view to) {
  const std::filesystem::path target = folder.path() / to;
  if (auto error = check(FsOp::RenameNoReplaceAt, folder.path() / from, &target)) return std::unexpected(*error);
  return inner_.rename_at_no_replace(folder, from, to);
}

FsResult<void> FaultyFs::remove_at(File& folder, std::string_view name) {
  if (auto error = check(FsOp::RemoveAt, folder.path() / name)) return std::unexpected(*error);
  return inner_.remove_at(folder, name);
}

FsResult<void> FaultyFs::create_folder_at(File& folder, std::string_view name, mode_t mode) {
  if (auto error = check(FsOp::CreateFolderAt, folder.path() / name)) return std::unexpected(*error);
  return inner_.create_folder_at(folder, name, mode);
}

// The base class answers ENOSYS for this and several others, so without the override the inner
// implementation would not be reached.
FsResult<std::vector<std::string>> FaultyFs::list_open_folder(File& folder) {
  if (auto error = check(FsOp::ListOpenFolder, folder.path())) return std::unexpected(*error);
  return inner_.list_open_folder(folder);
}

FsResult<void> FaultyFs::remove_folder_at(File& folder, std::string_view name) {
  if (auto error = check(FsOp::RemoveFolderAt, folder.path() / name)) return std::unexpected(*error);
  return inner_.remove_folder_at(folder, name);
}

FsResult<Metadata> FaultyFs::metadata_at(File& folder, std::string_view name) {
  if (auto error = check(FsOp::MetadataAt, folder.path() / name)) return std::unexpected(*error);
  return inner_.metadata_at(folder, name);
}

// The pattern is tested against the path the file was opened under; a later rename does not change
// it.
FsResult<Metadata> FaultyFs::file_metadata(File& file) {
  if (auto error = check(FsOp::FileMetadata, file.path())) return std::unexpected(*error);
  return inner_.file_metadata(file);
}

// Rules cannot see the offset; to fail the third read of a file, use skip 2 and times 1.
FsResult<std::size_t> FaultyFs::read_at(File& file, std::uint64_t offset, std::span<char> buffer) {
  if (auto error = check(FsOp::ReadAt, file.path())) return std::unexpected(*error);
  return inner_.read_at(file, offset, buffer);
}

// An injected fault fails the whole call; it does not produce a short count.
FsResult<std::size_t> FaultyFs::write_at(File& file, std::uint64_t offset, std::string_view bytes) {
  if (auto error = check(FsOp::WriteAt, file.path())) return std::unexpected(*error);
  return inner_.write_at(file, offset, bytes);
}

FsResult<void> FaultyFs::set_length(File& file, std::uint64_t length) {
  if (auto error = check(FsOp::SetLength, file.path())) return std::unexpected(*error);
  return inner_.set_length(file, length);
}

FsResult<void> FaultyFs::set_folder_mode(const std::filesystem::path& folder, mode_t mode) {
  if (auto error = check(FsOp::SetFolderMode, folder)) return std::unexpected(*error);
  return inner_.set_folder_mode(folder, mode);
}

FsResult<void> FaultyFs::set_file_mode(File& file, mode_t mode) {
  if (auto error = check(FsOp::SetFileMode, file.path())) return std::unexpected(*error);
  return inner_.set_file_mode(file, mode);
}

// Only the link's own path is matched, not the target text, unlike hard_link(), where either path
// will do.
FsResult<void> FaultyFs::create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (auto error = check(FsOp::CreateSymlink, link)) return std::unexpected(*error);
  return inner_.create_symlink(target, link);
}

FsResult<std::filesystem::path> FaultyFs::read_link(const std::filesystem::path& link) {
  if (auto error = check(FsOp::ReadLink, link)) return std::unexpected(*error);
  return inner_.read_link(link);
}

}  // namespace palisor::fs
