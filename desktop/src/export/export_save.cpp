#include "export/export_save.hpp"

#include "core/app_handle.hpp"
#include "core/app_identity.hpp"
#include "core/base64.hpp"
#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "platform/text/utf8.hpp"
#include "snapshots/destination_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <span>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

namespace palisor::exports {
namespace {

constexpr std::string_view kLogTarget = "palisor_lib::export_save";
constexpr std::string_view kPathHeader = "x-export-path";
constexpr std::string_view kInvalidByte = "Invalid byte in export payload.";
constexpr std::string_view kNotAbsolute = "Export path must be absolute and cannot contain '..'.";
constexpr std::string_view kOutsideScope = "Permission denied: choose the export location in the save dialog.";
constexpr std::string_view kNotRegular = "Choose a regular file, not a symbolic link or directory.";
constexpr std::string_view kReadOnly = "Permission denied: the export destination is read-only.";
constexpr std::string_view kNoStagingName = "Could not create an export staging file.";

std::string system_text(const fs::FsError& error) { return os_error_text(error); }

// The header's text when every byte is a tab or visible ASCII.
std::optional<std::string_view> path_header(const shell::IpcCall& call) {
  const auto it = call.headers.find(std::string(kPathHeader));
  if (it == call.headers.end()) return std::nullopt;
  for (const char c : it->second) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return it->second;
}

// The body's bytes: a raw body as it is (not copied), a JSON array decoded into `decoded`.
std::expected<std::span<const std::uint8_t>, std::string> body_bytes(const shell::IpcCall& call,
                                                                     std::vector<std::uint8_t>& decoded) {
  if (const auto* raw = std::get_if<shell::Bytes>(&call.payload)) return std::span<const std::uint8_t>(*raw);
  const Json& body = std::get<Json>(call.payload);
  if (!body.is_array()) return std::unexpected(std::string("Export bytes must be a binary payload."));
  auto array = decode_export_byte_array(body);
  if (!array) return std::unexpected(std::move(array.error()));
  decoded = std::move(*array);
  return std::span<const std::uint8_t>(decoded);
}

// Steps a to i of the replacing write: the staging file written, flushed, given the destination's
// permission bits, closed and renamed over `name`, then the result flushed once more.
std::expected<void, std::string> replace_destination(const ExportSavePorts& ports, fs::File& folder,
                                                     const std::string& name, std::span<const std::uint8_t> bytes) {
  if (auto check = check_export_destination(ports.fs, folder, name); !check) return std::unexpected(check.error());
  auto staging = create_export_staging_file(ports, folder);
  if (!staging) return std::unexpected(staging.error());
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = ports.fs.write_all(staging->file, view); !written) {
    return std::unexpected(system_text(written.error()));
  }
  if (auto synced = ports.fs.sync_file(staging->file); !synced) return std::unexpected(system_text(synced.error()));
  // The mode is set on the open handle: a name could be swapped for a link before a later call.
  auto existing = check_export_destination(ports.fs, folder, name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (auto moded = ports.fs.set_file_mode(staging->file, static_cast<mode_t>((*existing)->mode)); !moded) {
      return std::unexpected(system_text(moded.error()));
    }
  }
  if (auto closed = ports.fs.close(staging->file); !closed) return std::unexpected(system_text(closed.error()));
  if (auto renamed = ports.fs.rename_at(folder, staging->name, name); !renamed) {
    return std::unexpected(system_text(renamed.error()));
  }
  staging->kept = true;
  // The new name and the file's last change reach the disk; a failure here changes nothing.
  fs::OpenOptions read_only;
  read_only.read = true;
  read_only.write = false;
  read_only.create = false;
  if (auto reopened = ports.fs.open_at(folder, name, read_only)) {
    (void)ports.fs.sync_file(*reopened);
    (void)ports.fs.close(*reopened);
  }
  (void)ports.fs.sync_file(folder);
  return {};
}

// The program's own folders that the destination rules keep exports out of: the data folder under
// the running and the built-in identifier, the credential store's keyrings beside them, and the
// log folder under either identifier.
std::vector<std::filesystem::path> own_folders(const fs::EnvLookup& env) {
  const std::array<std::string, 2> identifiers = {std::string(app_identity::identity()),
                                                  std::string(app_identity::kBuiltInIdentifier)};
  std::vector<std::filesystem::path> folders;
  if (auto local = app_identity::resolve_local_app_data(env)) {
    for (const std::string& identifier : identifiers) folders.push_back(*local / identifier);
    folders.push_back(*local / "keyrings");
    folders.push_back(*local / "palisor-keyring");
  }
  if (auto state = fs::user_state_home(env)) {
    for (const std::string& identifier : identifiers) folders.push_back(*state / identifier);
  }
  return folders;
}

std::string folder_access_text(const fs::FsError& error) {
  return fmt::format("Could not access the export folder: {}", system_text(error));
}

// Refuses the open folder when it is one of the program's own folders or lies anywhere below one.
// It is told by device and inode, going up from the open folder itself through "..", so what was
// opened is judged wherever its path may point by now. The refusal is the destination rules'
// sentence for a file of that folder.
std::expected<void, std::string> reject_own_folder(const ExportSavePorts& ports, fs::File& folder,
                                                   const std::string& name) {
  struct Own {
    std::filesystem::path path;
    std::uint64_t device;
    std::uint64_t inode;
  };
  std::vector<Own> own;
  for (std::filesystem::path& path : own_folders(ports.env)) {
    // A link on the way is followed: the folder itself is what must not receive the bytes.
    if (auto meta = ports.fs.metadata(path); meta && meta->type == fs::FileType::Folder) {
      own.push_back(Own{std::move(path), meta->device, meta->inode});
    }
  }
  if (own.empty()) return {};
  auto meta = ports.fs.file_metadata(folder);
  if (!meta) return std::unexpected(folder_access_text(meta.error()));
  fs::File above;
  fs::File* current = &folder;
  // A path of PATH_MAX bytes holds at most this many folders.
  for (int depth = 0; depth < 2048; ++depth) {
    for (const Own& o : own) {
      if (o.device != meta->device || o.inode != meta->inode) continue;
      auto refused = snapshots::reject_app_data_destination(o.path / name, ports.env);
      return std::unexpected(refused ? std::string(kOutsideScope) : std::move(refused.error()));
    }
    auto parent = ports.fs.open_parent_folder(*current);
    if (!parent) return std::unexpected(folder_access_text(parent.error()));
    auto parent_meta = ports.fs.file_metadata(*parent);
    if (!parent_meta) return std::unexpected(folder_access_text(parent_meta.error()));
    // The root is its own parent.
    if (parent_meta->device == meta->device && parent_meta->inode == meta->inode) return {};
    above = std::move(*parent);
    current = &above;
    meta = std::move(parent_meta);
  }
  return std::unexpected(folder_access_text(fs::FsError::from_errno(ELOOP)));
}

bool is_pdf_extension(const std::filesystem::path& path) {
  const std::string extension = path.filename().extension().string();
  if (extension.size() != 4) return false;
  std::string lowered;
  for (const char c : extension.substr(1)) lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lowered == "pdf";
}

}  // namespace

std::uint64_t next_export_staging_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_export_byte_array(const Json& array) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array.size());
  for (const Json& element : array) {
    // A number written with a fraction or an exponent is a float in the parsed value.
    if (element.is_number_unsigned() && element.get<std::uint64_t>() < 256) {
      bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    } else if (element.is_number_integer() && !element.is_number_unsigned() && element.get<std::int64_t>() >= 0 &&
               element.get<std::int64_t>() < 256) {
      bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
    } else {
      return std::unexpected(std::string(kInvalidByte));
    }
  }
  return bytes;
}

std::expected<std::optional<fs::Metadata>, std::string> check_export_destination(fs::FsOps& fs, fs::File& folder,
                                                                                 std::string_view name) {
  auto meta = fs.metadata_at(folder, name);
  if (!meta) {
    if (meta.error().error_number() == ENOENT) return std::optional<fs::Metadata>();
    return std::unexpected(system_text(meta.error()));
  }
  // A link is never followed, and a device, pipe or folder is no place for an export's bytes.
  if (meta->type != fs::FileType::Regular) return std::unexpected(std::string(kNotRegular));
  if ((meta->mode & 0222u) == 0) return std::unexpected(std::string(kReadOnly));
  return std::optional<fs::Metadata>(*meta);
}

ExportStagingFile::ExportStagingFile(fs::FsOps& fs, fs::File& folder, std::string staging_name, fs::File handle)
    : file(std::move(handle)), name(std::move(staging_name)), fs_(&fs), folder_(&folder) {}

ExportStagingFile::ExportStagingFile(ExportStagingFile&& other) noexcept
    : file(std::move(other.file)),
      name(std::move(other.name)),
      kept(other.kept),
      fs_(std::exchange(other.fs_, nullptr)),
      folder_(other.folder_) {}

ExportStagingFile::~ExportStagingFile() {
  if (fs_ == nullptr) return;
  if (file.is_open()) (void)fs_->close(file);
  if (kept) return;
  if (auto removed = fs_->remove_at(*folder_, name); !removed) {
    logging::warn(kLogTarget, "[export] could not remove this operation's staging file: {}", system_text(removed.error()));
  }
}

std::filesystem::path ExportStagingFile::path() const { return folder_->path() / name; }

std::expected<ExportStagingFile, std::string> create_export_staging_file(const ExportSavePorts& ports,
                                                                         fs::File& folder) {
  fs::OpenOptions options;
  options.write = true;
  options.create = true;
  options.exclusive = true;
  options.mode = 0600;
  for (int attempt = 0; attempt < kExportStagingAttempts; ++attempt) {
    std::string name = fmt::format(".palisor-export-{}-{}.tmp", process_id_text(), ports.next_staging_number());
    auto opened = ports.fs.open_at(folder, name, options);
    if (opened) return ExportStagingFile(ports.fs, folder, std::move(name), std::move(*opened));
    if (opened.error().error_number() != EEXIST) return std::unexpected(system_text(opened.error()));
  }
  return std::unexpected(std::string(kNoStagingName));
}

std::expected<void, std::string> save_export_file(const shell::IpcCall& call, const shell::FsScope& scope,
                                                  const ExportSavePorts& ports) {
  const auto header = path_header(call);
  if (!header) return std::unexpected(std::string("Missing export path."));
  const auto decoded = base64::decode(*header);
  if (!decoded) return std::unexpected(std::string("Invalid export path encoding."));
  const std::string text(decoded->begin(), decoded->end());
  if (!utf8::is_valid(text)) return std::unexpected(std::string("Export path is not UTF-8."));
  std::vector<std::uint8_t> decoded_array;
  auto bytes = body_bytes(call, decoded_array);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  // A NUL would cut the name the system sees short of the one checked here.
  if (!text.starts_with('/') || text.find('\0') != std::string::npos) return std::unexpected(std::string(kNotAbsolute));
  const std::filesystem::path path(text);
  for (const auto& part : path) {
    if (part == "..") return std::unexpected(std::string(kNotAbsolute));
  }
  const std::filesystem::path file_name = path.filename();
  if (file_name.empty() || file_name == ".") return std::unexpected(std::string("Export path has no file name."));
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("Export path has no parent directory."));
  // The scope judges the path the save dialog chose before anything of it is looked at: a path
  // nobody chose is refused alike whether it names a file, a folder, a link or nothing.
  if (!scope.allows_by_name(path)) return std::unexpected(std::string(kOutsideScope));

  // The folder is resolved once (a link the save dialog admitted leads to its folder), then opened
  // along the resolved path one component at a time with no link followed: a folder swapped for a
  // link after the resolution fails the open instead of leading the bytes elsewhere. Every check
  // below judges that open folder, and every write goes through it.
  std::error_code error;
  const std::filesystem::path folder_path = std::filesystem::canonical(parent, error);
  if (error) return std::unexpected(folder_access_text(fs::FsError::from_errno(error.value())));
  auto folder = ports.fs.open_folder_without_links(folder_path);
  if (!folder) return std::unexpected(folder_access_text(folder.error()));
  const std::filesystem::path target = folder_path / file_name;
  const std::string name = file_name.string();

  // The destination's own type comes first, judged inside the open folder with its final link not
  // followed: a link or folder there is refused as such, before the scope resolves the link to
  // wherever it points.
  if (auto entry = ports.fs.metadata_at(*folder, name); entry && entry->type != fs::FileType::Regular) {
    return std::unexpected(std::string(kNotRegular));
  }

  // The scope judges the path the folder was opened by, which held no link; it resolves what it
  // judges, so a folder it found to be a link by then (swapped in after the open) is refused.
  const auto judged = scope.allowed(target);
  if (!scope.is_allowed(path) || !judged || judged->parent_path() != folder_path) {
    return std::unexpected(std::string(kOutsideScope));
  }
  // The program's own data, log and key folders are never an export's destination: by their
  // paths, and by the identity of the folder that was opened.
  if (auto outside = snapshots::reject_app_data_destination(target, ports.env); !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  if (auto outside = reject_own_folder(ports, *folder, name); !outside) return std::unexpected(outside.error());
  if (auto check = check_export_destination(ports.fs, *folder, name); !check) return std::unexpected(check.error());
  if (auto replaced = replace_destination(ports, *folder, name, *bytes); !replaced) {
    return std::unexpected(fmt::format("Could not save the export: {}", replaced.error()));
  }
  return {};
}

std::expected<void, std::string> open_saved_pdf(const std::string& path, const shell::FsScope& scope,
                                                shell::ShellPort& shell, fs::FsOps& fs) {
  if (!path.starts_with('/')) return std::unexpected(std::string("Export path is not absolute."));
  if (!is_pdf_extension(path)) return std::unexpected(std::string("Only PDF exports can be opened."));
  if (!scope.is_allowed(path)) return std::unexpected(std::string(kOutsideScope));
  const auto meta = fs.metadata(path);
  if (!meta || meta->type != fs::FileType::Regular) return std::unexpected(std::string("The exported file was not found."));
  if (auto opened = shell.open_document(path); !opened) {
    return std::unexpected(fmt::format("Could not open the file: {}", opened.error()));
  }
  return {};
}

std::vector<command::CommandSpec> export_save_commands(ExportSavePorts ports) {
  using command::Answer;
  using command::Mode;
  std::vector<command::CommandSpec> list;
  list.push_back(command::make_command(
      "save_export_file", Mode::Task,
      [ports](AppHandle& app, shell::IpcCall& call) -> command::TextOutcome<void> {
        if (auto saved = save_export_file(call, app.fs_scope(), ports); !saved) {
          return command::error_text(std::move(saved.error()));
        }
        return {};
      },
      command::App{}, command::WholeRequest{}));
  list.push_back(command::make_command(
      "open_saved_pdf", Mode::AtOnce,
      [ports](AppHandle& app, std::string path) -> command::TextOutcome<void> {
        if (auto opened = open_saved_pdf(path, app.fs_scope(), app.shell(), ports.fs); !opened) {
          return command::error_text(std::move(opened.error()));
        }
        return {};
      },
      command::App{}, command::PathText{"path"}));
  return list;
}

}  // namespace palisor::exports
