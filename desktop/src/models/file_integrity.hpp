// The check of a finished download and its move into place: the SHA-256 of a file (OpenSSL,
// read 1 MiB at a time through FsOps, a cancel asked between the pieces), the rename of a checked
// temporary file onto its final name (the folder flushed after it), by path or inside an open
// folder, and the check that the installed base model is the file an adapter was built against.
// Any thread; these block while they read.
#pragma once

#include "core/io_ports.hpp"
#include "models/adapter_def.hpp"
#include "models/model_entry.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::models {

// Asked between the pieces of a check: true ends it with "Download cancelled". None: never.
using CancelQuestion = std::function<bool()>;

// The file's SHA-256 as 64 lower-case hex digits. The file is opened without following a final
// link. "Failed to open file for integrity check: {}", "Failed to read file during integrity check: {}".
std::expected<std::string, std::string> verify_file_sha256(const std::filesystem::path& path,
                                                           fs::FsOps& files = fs::real_fs(),
                                                           const CancelQuestion& cancelled = {});

// With an expected digest, checks temp_path first (exact text; a mismatch removes temp_path and
// leaves final_path alone; a cancel leaves both), then renames temp_path onto final_path and
// flushes the folder.
std::expected<void, std::string> finalize_download(const std::filesystem::path& temp_path,
                                                   const std::filesystem::path& final_path,
                                                   const std::optional<std::string>& expected_sha256,
                                                   fs::FsOps& files = fs::real_fs(),
                                                   const CancelQuestion& cancelled = {});

// finalize_download for two names inside an open folder: the file is read, renamed and the folder
// flushed through the open folder, so no link in place of the folder is followed. A mismatch
// removes temp_name and leaves final_name alone.
std::expected<void, std::string> finalize_download_at(fs::File& folder, std::string_view temp_name,
                                                      std::string_view final_name,
                                                      const std::optional<std::string>& expected_sha256,
                                                      fs::FsOps& files = fs::real_fs(),
                                                      const CancelQuestion& cancelled = {});

// Whether the installed base file matches the arm's identity (an MLX revision always does).
std::expected<void, std::string> verify_base_model_identity(const ModelEntry& base, const BaseIdentity& identity,
                                                            const IoPorts& io = {},
                                                            const CancelQuestion& cancelled = {});

}  // namespace palisor::models
