// Real file operations, except that right after the code's first look at one path (its lstat or
// its opening, whichever comes first) the entry there is moved aside ("<path>.moved") and a
// symbolic link to `target` put at its name, once. For tests of code that must not be led through
// a link swapped in between its look and what it does next.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::testing {

// Passes each operation on to the real file system; link_metadata() and open() also call
// swap_after_look() afterwards. The caller thus gets an answer about the original entry, while its
// next use of the path meets the link. swapped_ goes from false to true once, after which the
// class only forwards.
class SwapAfterLook final : public fs::FsOps {
 public:
  // Nothing is touched on disk here, so the entry at `path` may be created later, but it must
  // exist by the first look.
  SwapAfterLook(std::filesystem::path path, std::filesystem::path target)
      : path_(std::move(path)), target_(std::move(target)) {}

  // Whether the swap has happened.
  bool swapped() const { return swapped_; }

  fs::FsResult<fs::Metadata> link_metadata(const std::filesystem::path& p) override {
    auto answer = real().link_metadata(p);
    // The swap follows even when the look itself failed. If nothing is at the path, the rename in
    // swap_after_look() throws.
    swap_after_look(p);
    return answer;
  }
  fs::FsResult<fs::File> open(const std::filesystem::path& p, const fs::OpenOptions& o) override {
    // A file opened here stays bound to the original entry, which then lives under the ".moved"
    // name; only a new lookup of the path reaches the link.
    auto answer = real().open(p, o);
    swap_after_look(p);
    return answer;
  }

  // Operations on an open file take no path and so can't start the swap.
  fs::FsResult<void> write_all(fs::File& f, std::string_view b) override { return real().write_all(f, b); }
  fs::FsResult<void> sync_file(fs::File& f) override { return real().sync_file(f); }
  fs::FsResult<void> close(fs::File& f) override { return real().close(f); }
  fs::FsResult<void> sync_folder(const std::filesystem::path& p) override { return real().sync_folder(p); }
  fs::FsResult<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return real().rename(a, b);
  }
  fs::FsResult<void> remove(const std::filesystem::path& p) override { return real().remove(p); }
  fs::FsResult<void> create_folders(const std::filesystem::path& p, mode_t m) override {
    return real().create_folders(p, m);
  }
  fs::FsResult<void> hard_link(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return real().hard_link(a, b);
  }
  // Reading by path doesn't count as a look: before the swap it reads the original entry,
  // afterwards it meets the link.
  fs::FsResult<std::string> read_file(const std::filesystem::path& p) override { return real().read_file(p); }
  fs::FsResult<std::vector<std::string>> list_folder(const std::filesystem::path& p) override {
    return real().list_folder(p);
  }
  // metadata() and exists() don't start the swap either. Code that checks the path only through
  // them leaves swapped() false, which a test can assert on.
  fs::FsResult<fs::Metadata> metadata(const std::filesystem::path& p) override { return real().metadata(p); }
  fs::FsResult<bool> exists(const std::filesystem::path& p) override { return real().exists(p); }
  fs::FsResult<std::uint64_t> free_space(const std::filesystem::path& p) override { return real().free_space(p); }
  fs::FsResult<fs::File> open_folder(const std::filesystem::path& p) override { return real().open_folder(p); }
  fs::FsResult<fs::File> open_folder_without_links(const std::filesystem::path& p) override {
    return real().open_folder_without_links(p);
  }
  fs::FsResult<fs::File> open_parent_folder(fs::File& f) override { return real().open_parent_folder(f); }
  // The calls relative to an open folder get a bare name that is never compared with path_, so a
  // look through open_at() or metadata_at() leaves the entry in place.
  fs::FsResult<fs::File> open_at(fs::File& d, std::string_view n, const fs::OpenOptions& o) override {
    return real().open_at(d, n, o);
  }
  fs::FsResult<void> rename_at(fs::File& d, std::string_view a, std::string_view b) override {
    return real().rename_at(d, a, b);
  }
  fs::FsResult<void> rename_at_no_replace(fs::File& d, std::string_view a, std::string_view b) override {
    return real().rename_at_no_replace(d, a, b);
  }
  fs::FsResult<void> remove_at(fs::File& d, std::string_view n) override { return real().remove_at(d, n); }
  fs::FsResult<void> create_folder_at(fs::File& d, std::string_view n, mode_t m) override {
    return real().create_folder_at(d, n, m);
  }
  fs::FsResult<fs::Metadata> metadata_at(fs::File& d, std::string_view n) override { return real().metadata_at(d, n); }
  fs::FsResult<std::vector<std::string>> list_open_folder(fs::File& d) override { return real().list_open_folder(d); }
  fs::FsResult<void> remove_folder_at(fs::File& d, std::string_view n) override {
    return real().remove_folder_at(d, n);
  }
  fs::FsResult<fs::Metadata> file_metadata(fs::File& f) override { return real().file_metadata(f); }
  fs::FsResult<std::size_t> read_at(fs::File& f, std::uint64_t o, std::span<char> b) override {
    return real().read_at(f, o, b);
  }
  fs::FsResult<std::size_t> write_at(fs::File& f, std::uint64_t o, std::string_view b) override {
    return real().write_at(f, o, b);
  }
  fs::FsResult<void> set_length(fs::File& f, std::uint64_t n) override { return real().set_length(f, n); }
  fs::FsResult<void> set_folder_mode(const std::filesystem::path& p, mode_t m) override {
    return real().set_folder_mode(p, m);
  }
  fs::FsResult<void> set_file_mode(fs::File& f, mode_t m) override { return real().set_file_mode(f, m); }
  fs::FsResult<void> create_symlink(const std::filesystem::path& t, const std::filesystem::path& l) override {
    return real().create_symlink(t, l);
  }
  fs::FsResult<std::filesystem::path> read_link(const std::filesystem::path& l) override {
    return real().read_link(l);
  }

 private:
  static fs::FsOps& real() { return fs::real_fs(); }

  // Runs after the real operation has answered; swapping earlier would show the link to the first
  // look.
  void swap_after_look(const std::filesystem::path& p) {
    // Paths are compared as written, without resolving them: "/d/./x" does not match "/d/x", nor
    // does a relative spelling. The test must give the path just as the code under test will.
    if (swapped_ || p != path_) return;
    // Set before the file operations, so that a throw from one of them doesn't lead to a second
    // attempt.
    swapped_ = true;
    // "/d/x" becomes "/d/x.moved" in the same folder, which keeps the entry itself and its
    // contents intact and frees the name for the link.
    std::filesystem::rename(path_, path_.string() + ".moved");
    // The standard asks for a different call when a link leads to a folder. A target that doesn't
    // exist takes the other branch and leaves a dangling link. The target should be absolute: this
    // check resolves a relative one against the working folder, the link against its own folder.
    if (std::filesystem::is_directory(target_)) {
      std::filesystem::create_directory_symlink(target_, path_);
    } else {
      std::filesystem::create_symlink(target_, path_);
    }
  }

  std::filesystem::path path_, target_;
  bool swapped_ = false;
};

}  // namespace palisor::testing
