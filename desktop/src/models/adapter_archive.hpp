// Adapter archives: one Zstandard frame holding a tar archive of plain files, among them
// "adapter_config.json" and "adapters.safetensors". unpack_adapter_archive puts the files into a
// new folder under the adapter work folder ("adapter-work" in the application data folder) that
// the returned UnpackedAdapter owns; clear_adapter_work_dir removes what an abruptly ended run
// left there. Unpacks may run on several threads at once; each writes only its own new folder.
#pragma once

#include "core/io_ports.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::models {

inline constexpr std::uint64_t kMaxAdapterArchiveContent = 2147483648;  // decompressed bytes

// The unpacked folder: releasing the value deletes it with everything in it (a failure of that
// deletion is ignored). Move-only.
class UnpackedAdapter {
 public:
  UnpackedAdapter(std::filesystem::path folder, fs::FsOps& files) : folder_(std::move(folder)), files_(&files) {}
  UnpackedAdapter(UnpackedAdapter&& other) noexcept;
  UnpackedAdapter& operator=(UnpackedAdapter&& other) noexcept;
  UnpackedAdapter(const UnpackedAdapter&) = delete;
  UnpackedAdapter& operator=(const UnpackedAdapter&) = delete;
  ~UnpackedAdapter();

  const std::filesystem::path& path() const { return folder_; }

 private:
  void remove();
  std::filesystem::path folder_;  // empty once moved from
  fs::FsOps* files_;
};

struct AdapterUnpackError {
  // Corrupt: the archive is unusable (the caller deletes it so it is fetched again);
  // Io: a local file step failed (the caller keeps the archive).
  enum class Kind { Corrupt, Io };
  Kind kind = Kind::Corrupt;
  std::string text;
  bool operator==(const AdapterUnpackError&) const = default;
};

// "adapter archive: {detail}", of kind Corrupt.
AdapterUnpackError archive_error(std::string_view detail);

// The adapter work folder: the application data folder joined with "adapter-work".
std::expected<std::filesystem::path, std::string> adapter_work_dir(const IoPorts& io = {});

// Unpacks the archive at `archive` into a new folder "{stem}-{id}" of the work folder and answers
// it; nothing is left behind on any failure, and the archive itself is never changed. Blocks
// until the whole archive is unpacked.
std::expected<UnpackedAdapter, AdapterUnpackError> unpack_adapter_archive(const std::filesystem::path& archive,
                                                                          const IoPorts& io = {});

// Deletes the adapter work folder with everything in it, never following a link; every failure,
// a missing folder included, is ignored.
void clear_adapter_work_dir(const IoPorts& io = {});

}  // namespace palisor::models
