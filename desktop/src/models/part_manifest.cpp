/*
 * Turns a download checkpoint into JSON text and back, and swaps a new one into place on disk.
 * Writing goes from part_manifest_text through a temporary neighbour to the final path. Reading
 * runs the other way: the text is parsed, then its shape and number types are checked before a
 * PartManifest comes out. Whether the counts fit total_bytes is not compared here, so that is left
 * to callers.
 */
#include "models/part_manifest.hpp"

#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "core/value_read.hpp"
#include "platform/fs/write_file_durably.hpp"

namespace palisor::models {
namespace {

// The first element that is not a u64 ends the reading, so no partial list comes back; an empty
// array gives an empty list.
std::expected<std::vector<std::uint64_t>, std::string> read_written(const Json& value) {
  if (!value.is_array()) return std::unexpected(value_read::invalid_type(value, "a sequence"));
  std::vector<std::uint64_t> written;
  written.reserve(value.size());
  for (const Json& element : value) {
    auto count = value_read::u64(element);
    if (!count) return std::unexpected(std::move(count.error()));
    written.push_back(*count);
  }
  return written;
}

std::expected<PartManifest, std::string> read_manifest(const Json& value) {
  // Both accepted shapes are reduced to these two pointers into value, so the number checks below
  // are written once.
  const Json* total = nullptr;
  const Json* written = nullptr;
  if (value.is_object()) {
    auto t = value.find("total_bytes");
    auto w = value.find("written");
    if (t == value.end()) return std::unexpected(value_read::missing_field("total_bytes"));
    if (w == value.end()) return std::unexpected(value_read::missing_field("written"));
    total = &*t;
    written = &*w;
  } else if (value.is_array()) {
    // The length is settled before indexing, as operator[] on a const array does no bounds check;
    // [10] ends here.
    if (value.size() != 2) return std::unexpected(value_read::invalid_length(value.size(), "struct PartManifest with 2 elements"));
    total = &value[0];
    written = &value[1];
  } else {
    return std::unexpected(value_read::invalid_type(value, "struct PartManifest"));
  }
  PartManifest manifest;
  auto size = value_read::u64(*total);
  if (!size) return std::unexpected(std::move(size.error()));
  manifest.total_bytes = *size;
  auto counts = read_written(*written);
  if (!counts) return std::unexpected(std::move(counts.error()));
  manifest.written = std::move(*counts);
  return manifest;
}

}  // namespace

std::string part_manifest_text(const PartManifest& manifest) {
  OrderedJson out = OrderedJson::object();
  out["total_bytes"] = manifest.total_bytes;
  out["written"] = manifest.written;
  return write_json(out);
}

std::expected<PartManifest, std::string> read_part_manifest(const std::filesystem::path& path, fs::FsOps& files) {
  auto text = files.read_file(path);
  if (!text) return std::unexpected(os_error_text(text.error()));
  // Repeats have to be caught while parsing, since the finished tree holds one value per key.
  auto value = parse_json(*text, JsonParseOptions{.refuse_duplicates_of = {"total_bytes", "written"}});
  if (!value) return std::unexpected(std::move(value.error()));
  return read_manifest(*value);
}

std::filesystem::path part_manifest_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  // Only the last extension changes and the folder stays the same, so the final rename happens
  // within one folder.
  temp.replace_extension("json.tmp");
  return temp;
}

std::expected<void, std::string> write_part_manifest(const PartManifest& manifest, const std::filesystem::path& path,
                                                     fs::FsOps& files) {
  const std::string text = part_manifest_text(manifest);
  auto written = fs::write_file_durably_via(files, part_manifest_temp_path(path), path, text);
  if (!written) return std::unexpected("Failed to write manifest: " + os_error_text(written.error()));
  return {};
}

}  // namespace palisor::models
