// HoldingFs: file operations that forward to another FsOps, except that the next flush or
// positioned read of a chosen file waits until the test lets it go, so a test can cancel a
// download while its flush or its integrity check is under way. Safe from any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace palisor::models::testing {

class HoldingFs final : public fs::FsOps {
 public:
  explicit HoldingFs(fs::FsOps& inner) : inner_(inner) {}

  // The next call of `op` (SyncFile or ReadAt) on a file whose path matches `pattern` (a shell
  // wildcard) waits for release(); later ones go through.
  void hold(fs::FsOp op, std::string pattern);
  // Whether a held call is waiting now, waiting for it up to `limit` of real time.
  bool wait_until_held(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Lets the held call (and any hold not yet reached) go.
  void release();

  fs::FsResult<void> sync_file(fs::File& file) override;
  fs::FsResult<std::size_t> read_at(fs::File& file, std::uint64_t offset, std::span<char> buffer) override;

  fs::FsResult<fs::File> open(const std::filesystem::path& p, const fs::OpenOptions& o) override {
    return inner_.open(p, o);
  }
  fs::FsResult<void> write_all(fs::File& f, std::string_view b) override { return inner_.write_all(f, b); }
  fs::FsResult<void> close(fs::File& f) override { return inner_.close(f); }
  fs::FsResult<void> sync_folder(const std::filesystem::path& p) override { return inner_.sync_folder(p); }
  fs::FsResult<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_.rename(a, b);
  }
  fs::FsResult<void> remove(const std::filesystem::path& p) override { return inner_.remove(p); }
  fs::FsResult<void> create_folders(const std::filesystem::path& p, mode_t m) override {
    return inner_.create_folders(p, m);
  }
  fs::FsResult<void> hard_link(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_.hard_link(a, b);
  }
  fs::FsResult<std::string> read_file(const std::filesystem::path& p) override { return inner_.read_file(p); }
  fs::FsResult<std::vector<std::string>> list_folder(const std::filesystem::path& p) override {
    return inner_.list_folder(p);
  }
  fs::FsResult<fs::Metadata> metadata(const std::filesystem::path& p) override { return inner_.metadata(p); }
  fs::FsResult<bool> exists(const std::filesystem::path& p) override { return inner_.exists(p); }
  fs::FsResult<std::uint64_t> free_space(const std::filesystem::path& p) override { return inner_.free_space(p); }
  fs::FsResult<fs::Metadata> link_metadata(const std::filesystem::path& p) override { return inner_.link_metadata(p); }
  fs::FsResult<fs::File> open_folder(const std::filesystem::path& p) override { return inner_.open_folder(p); }
  fs::FsResult<fs::File> open_folder_without_links(const std::filesystem::path& p) override {
    return inner_.open_folder_without_links(p);
  }
  fs::FsResult<fs::File> open_parent_folder(fs::File& f) override { return inner_.open_parent_folder(f); }
  fs::FsResult<fs::File> open_at(fs::File& d, std::string_view n, const fs::OpenOptions& o) override {
    return inner_.open_at(d, n, o);
  }
  fs::FsResult<void> rename_at(fs::File& d, std::string_view a, std::string_view b) override {
    return inner_.rename_at(d, a, b);
  }
  fs::FsResult<void> rename_at_no_replace(fs::File& d, std::string_view a, std::string_view b) override {
    return inner_.rename_at_no_replace(d, a, b);
  }
  fs::FsResult<void> remove_at(fs::File& d, std::string_view n) override { return inner_.remove_at(d, n); }
  fs::FsResult<void> create_folder_at(fs::File& d, std::string_view n, mode_t m) override {
    return inner_.create_folder_at(d, n, m);
  }
  fs::FsResult<fs::Metadata> metadata_at(fs::File& d, std::string_view n) override { return inner_.metadata_at(d, n); }
  fs::FsResult<std::vector<std::string>> list_open_folder(fs::File& d) override { return inner_.list_open_folder(d); }
  fs::FsResult<void> remove_folder_at(fs::File& d, std::string_view n) override {
    return inner_.remove_folder_at(d, n);
  }
  fs::FsResult<fs::Metadata> file_metadata(fs::File& f) override { return inner_.file_metadata(f); }
  fs::FsResult<std::size_t> write_at(fs::File& f, std::uint64_t o, std::string_view b) override {
    return inner_.write_at(f, o, b);
  }
  fs::FsResult<void> set_length(fs::File& f, std::uint64_t n) override { return inner_.set_length(f, n); }
  fs::FsResult<void> set_folder_mode(const std::filesystem::path& p, mode_t m) override {
    return inner_.set_folder_mode(p, m);
  }
  fs::FsResult<void> set_file_mode(fs::File& f, mode_t m) override { return inner_.set_file_mode(f, m); }
  fs::FsResult<void> create_symlink(const std::filesystem::path& t, const std::filesystem::path& l) override {
    return inner_.create_symlink(t, l);
  }
  fs::FsResult<std::filesystem::path> read_link(const std::filesystem::path& l) override { return inner_.read_link(l); }

 private:
  // Waits while this call is the held one.
  void pass(fs::FsOp op, const std::filesystem::path& path);

  fs::FsOps& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  struct Hold {
    fs::FsOp op;
    std::string pattern;
  };
  std::optional<Hold> hold_;  // not reached yet
  bool holding_ = false;      // a call waits now
  bool released_ = false;
};

}  // namespace palisor::models::testing
