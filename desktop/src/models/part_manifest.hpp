// PartManifest: the checkpoint of a partial model download, kept beside the partial file
// (x.gguf.part.json beside x.gguf.part): the whole file's size and, per chunk in chunk order, the
// bytes of that chunk already written. Any thread; callers on the task runtime run these on its
// blocking pool.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace palisor::models {

struct PartManifest {
  std::uint64_t total_bytes = 0;
  std::vector<std::uint64_t> written;  // one count per chunk; their number is the chunk count
  bool operator==(const PartManifest&) const = default;
};

// {"total_bytes":…,"written":[…]} in this order, compact.
std::string part_manifest_text(const PartManifest& manifest);

// Reads a checkpoint: an object with both keys in any order (other keys ignored; a key given
// twice or missing makes it unreadable) or the array [total_bytes, written]. Any failure is one
// error text, which callers treat as no usable checkpoint.
std::expected<PartManifest, std::string> read_part_manifest(const std::filesystem::path& path,
                                                            fs::FsOps& files = fs::real_fs());

// The checkpoint's temporary file: its path with the extension replaced by "json.tmp"
// (x.gguf.part.json -> x.gguf.part.json.tmp).
std::filesystem::path part_manifest_temp_path(const std::filesystem::path& path);

// Replaces the checkpoint through its temporary file (written, flushed, renamed over the old one,
// the folder flushed), so the path always holds a whole checkpoint. "Failed to write manifest: {}".
std::expected<void, std::string> write_part_manifest(const PartManifest& manifest, const std::filesystem::path& path,
                                                     fs::FsOps& files = fs::real_fs());

}  // namespace palisor::models
