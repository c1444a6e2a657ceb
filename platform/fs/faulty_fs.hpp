// FaultyFs: an FsOps for tests that forwards to a real one and makes chosen calls fail with a
// chosen errno, so every failure path of a file operation can be reached (tests run as root, where
// permissions cannot make a write fail). Safe from any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace palisor::fs {

// Which calls fail. A call matches when its operation is `op` and one of its paths matches
// `path_pattern` (a shell wildcard over the whole path text; "*" matches across "/"). Of the
// matching calls the first `skip` go through, then `times` fail (kAlways: every one after that).
// A holding rule makes those calls wait instead, as on a destination that hangs (a dead network
// mount), until release_held(); they then go through, or fail with `error_number` when it is not 0.
struct Fault {
  static constexpr int kAlways = -1;
  FsOp op;
  std::string path_pattern = "*";
  int error_number = EIO;
  int skip = 0;
  int times = kAlways;
  bool hold = false;
};

class FaultyFs final : public FsOps {
 public:
  explicit FaultyFs(FsOps& inner = real_fs()) : inner_(inner) {}

  // Adds a fault rule; rules are checked in the order they were added.
  void inject(Fault fault);
  // Removes every rule (call counts stay).
  void clear();
  // How many calls of this operation were made (failed ones included).
  int calls(FsOp op) const;
  // How many calls failed by injection.
  int injected_failures() const;
  // Whether `count` calls have come to a holding rule, waiting for them at most `limit`.
  bool wait_until_held(int count, std::chrono::milliseconds limit);
  // Lets every held call go, and every later one that a holding rule matches.
  void release_held();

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

 private:
  struct Rule {
    Fault fault;
    int matched = 0;  // matching calls seen so far
  };
  // Counts the call and answers the injected error when a rule says it fails.
  std::optional<FsError> check(FsOp op, const std::filesystem::path& a,
                               const std::filesystem::path* b = nullptr);

  FsOps& inner_;
  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  int held_ = 0;          // calls that came to a holding rule
  bool released_ = false; // holding rules let their calls go
  std::vector<Rule> rules_;
  std::map<FsOp, int> calls_;
  int injected_ = 0;
};

}  // namespace palisor::fs
