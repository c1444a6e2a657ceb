// Saving the bytes of an export (a figure's PNG or PDF, any file the page made) to a path the user
// chose in the save dialog, and opening a saved PDF in the system's viewer. A save first asks the
// shell's file-system scope about the path by its name, before anything of it is looked at; it
// then resolves the destination's folder once and opens it along that path with no link followed anywhere on it;
// it then checks the opened folder against the shell's file-system scope and the program's own
// folders (by device and inode), writes a new staging file in it and renames that over the
// destination, so the destination is either left as it was or replaced whole. Every step after
// the folder is opened works inside that open folder and follows no link, so no swap of a folder
// between a check and a write moves the bytes. Safe from any thread; each save uses its own
// folder handle.
#pragma once

#include "core/command.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/shell/permissions/path_scope.hpp"
#include "platform/shell/shell_port.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::exports {

// How many staging names one save tries before it gives up.
inline constexpr int kExportStagingAttempts = 32;

// The next value of the process-wide staging counter (starts at 0, one per attempt).
std::uint64_t next_export_staging_number();

// What a save touches of the outside world; tests substitute fakes and a counter of their own.
struct ExportSavePorts {
  fs::FsOps& fs = fs::real_fs();
  fs::EnvLookup env = fs::process_environment();
  std::function<std::uint64_t()> next_staging_number = next_export_staging_number;
};

// The bytes of a JSON array body, each element a JSON integer 0..255 (not written with a fraction
// or an exponent), or "Invalid byte in export payload." for the first one that is not.
std::expected<std::vector<std::uint8_t>, std::string> decode_export_byte_array(const Json& array);

// The entry `name` inside the open folder, a final link not followed: nothing when no entry is
// there, its metadata when it is a regular file that may be replaced, else the refusal ("Choose a
// regular file, not a symbolic link or directory.", "Permission denied: the export destination is
// read-only." for a file without any write bit) or the system's description of the failure.
std::expected<std::optional<fs::Metadata>, std::string> check_export_destination(fs::FsOps& fs, fs::File& folder,
                                                                                 std::string_view name);

// The staging file of one save inside the open destination folder. Dropping it closes the handle
// if it is still open and, unless `kept` is set, removes the file (a failed removal is logged).
class ExportStagingFile {
 public:
  ExportStagingFile(fs::FsOps& fs, fs::File& folder, std::string name, fs::File file);
  ExportStagingFile(ExportStagingFile&& other) noexcept;
  ExportStagingFile& operator=(ExportStagingFile&&) = delete;
  ExportStagingFile(const ExportStagingFile&) = delete;
  ExportStagingFile& operator=(const ExportStagingFile&) = delete;
  ~ExportStagingFile();

  fs::File file;     // open until the bytes are written, flushed and the handle closed
  std::string name;  // the staging file's name inside the folder
  bool kept = false;  // set once the file has been moved over the destination

  // The full path of the staging file.
  std::filesystem::path path() const;

 private:
  fs::FsOps* fs_;       // null once moved from
  fs::File* folder_;
};

// Creates a new staging file ".palisor-export-{pid}-{n}.tmp" (0600) in the open folder, trying the
// next counter value while a name exists, at most kExportStagingAttempts names; after that
// "Could not create an export staging file.", another failure as the system's description.
std::expected<ExportStagingFile, std::string> create_export_staging_file(const ExportSavePorts& ports,
                                                                         fs::File& folder);

// The whole save of one request (header "x-export-path" with the Base64 of the UTF-8 path; the raw
// body or a JSON array of byte values): nothing on success, else the one message text.
std::expected<void, std::string> save_export_file(const shell::IpcCall& call, const shell::FsScope& scope,
                                                  const ExportSavePorts& ports);

// Checks the saved PDF at `path` (absolute, extension "pdf" in any case, inside the file-system
// scope, an existing regular file) and hands it to the shell's default handler.
std::expected<void, std::string> open_saved_pdf(const std::string& path, const shell::FsScope& scope,
                                                shell::ShellPort& shell, fs::FsOps& fs = fs::real_fs());

// save_export_file (a task that takes the whole request) and open_saved_pdf (at once).
std::vector<command::CommandSpec> export_save_commands(ExportSavePorts ports = {});

}  // namespace palisor::exports
