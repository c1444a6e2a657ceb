// Adapter archives: one Zstandard frame holding a tar archive of plain files, among them
// "adapter_config.json" and "adapters.safetensors". unpack_adapter_archive puts the files into a
// new folder under the adapter work folder ("adapter-work" in the application data folder) that
// the returned UnpackedAdapter owns; clear_adapter_work_dir removes what an abruptly ended run
// left there, only for the instance lock's holder. Unpacks may run on several threads at once;
// each writes only its own new folder.
#pragma once

#include "core/io_ports.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::models {

inline constexpr std::uint64_t kMaxAdapterArchiveContent = 2147483648;  // decompressed bytes

// The unpacked folder: releasing the value deletes it with the files unpacked into it, through the
// work folder opened without following a link (a failure of that deletion is ignored); a link or
// a subfolder found in it leaves the folder whole with a Warn line. Move-only.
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

// Whether `name` is an unpacked folder's name as unpacking gives it: "{stem}-{id}", a stem of at
// least one character and the id in decimal (no leading zero), at most 2^64 - 1.
bool is_unpacked_folder_name(std::string_view name);

// Removes from the adapter work folder (opened without following a link; a link or anything but
// a folder in its place is set aside untouched) every folder of an unpacked folder's name that
// holds only regular files, as unpacking leaves them; anything else there (a file, a link, a
// folder of another name, one holding a link or a subfolder) is left whole with a Warn line.
// Only the instance lock's holder calls it, at a start of the inference program; every failure,
// a missing folder included, is ignored.
void clear_adapter_work_dir(const IoPorts& io = {});

}  // namespace palisor::models
