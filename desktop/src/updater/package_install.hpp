// Installing a verified update package into the program's own install tree:
//   <root>/versions/<version>/palisor   one folder per installed version
//   <root>/current                      a symbolic link "versions/<version>" to the running one
// The package is a tar (plain, gzip, xz or zstd) holding one top folder "palisor-<version>/" with
// a regular file "palisor", only regular files and folders below it. It is checked whole before
// anything is written, unpacked into a staging folder beside the versions, flushed, renamed into
// versions/ and then published by renaming a new link over "current"; the previous version stays,
// older ones are removed. Until that rename "current" is untouched. Every removal goes through the
// open install root or versions folder (core/owned_folder) and takes only what an install makes:
// a folder of a version's or a staging folder's name holding only regular files and folders, a
// link ".current-<token>"; anything else there is left with a Warn line. Blocks its caller; one
// install at a time (the exit coordinator runs it once).
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::updater {

inline constexpr std::string_view kNotSelfUpdating =
    "this copy of Palisor does not update itself: update it the way it was installed";
inline constexpr std::uint64_t kMaxPackageContent = 4294967296;
inline constexpr std::uint64_t kMaxPackageEntries = 100000;

struct InstallLayout {
  std::filesystem::path root;
  std::string running_version;  // the folder name under versions/ the program runs from
};

// The layout of a program at `executable` (the resolved path of the running program): its
// folder is <root>/versions/<name> and <root>/current is a link to that very folder. None for
// anything else (a build tree, a system folder).
std::optional<InstallLayout> install_layout_of(const std::filesystem::path& executable, fs::FsOps& files);

// Checks the package's entries without writing anything; the fault.
std::expected<void, std::string> check_package(std::string_view package, std::string_view version);

// Installs the package of `version` into the layout and switches "current" to it; answers the
// path of the new program (<root>/current/palisor). On failure "current" is as it was; a folder
// of this version left by an earlier attempt that holds anything an install does not write (a
// link, a FIFO) refuses the install with the Warn line's words.
std::expected<std::filesystem::path, std::string> install_package(const InstallLayout& layout, std::string_view package,
                                                                  std::string_view version, fs::FsOps& files);

}  // namespace palisor::updater
