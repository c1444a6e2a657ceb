// The models folder ("models" in the application data folder) and the places of installed files
// in it: base model files, adapter files of composites, prompt packs. Any thread; every function
// reads the file system afresh (nothing cached) through the ports it is given.
#pragma once

#include "core/io_ports.hpp"
#include "models/adapter_def.hpp"
#include "models/model_entry.hpp"
#include "policy_pack/policy_pack_def.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::models {

using PathResult = std::expected<std::filesystem::path, std::string>;

// The application data folder joined with "models"; creates nothing. The data folder's error is
// passed on unchanged.
PathResult models_dir(const IoPorts& io = {});
// models_dir, created (0700) with its missing parents: "Failed to create models directory: {}".
PathResult ensure_models_dir(const IoPorts& io = {});
// The models folder (created when missing) joined with "adapters"; that folder is not created.
PathResult adapters_dir(const IoPorts& io = {});

// The suffix of the temporary file an adapter file or pack is downloaded into, beside its name.
inline constexpr std::string_view kTunedDownloadSuffix = ".download";

// Whether the entry's base file is installed: an mlx entry always is; a llama.cpp entry without
// gguf_file fails with "llama.cpp base {} has no gguf_file configured"; otherwise whether the
// models folder can report on its gguf_file (a failed check counts as absent).
std::expected<bool, std::string> base_file_present(const ModelEntry& entry, const IoPorts& io = {});
// base_file_present with every error counted as not installed.
bool model_installed(const ModelEntry& entry, const IoPorts& io = {});

// The installed adapter file of a composite: adapters folder / (id with ":" as "-") / (the text
// after the URL's last "/"), as text. "adapter for {} has a malformed artifact URL" (no plain file
// name), "Model {} is missing adapter file {}. Re-download required." (nothing there), "Invalid
// adapter path" (not valid UTF-8, or an id that makes no plain folder name).
std::expected<std::string, std::string> validate_adapter_path(std::string_view model_id, std::string_view artifact_url,
                                                              const std::filesystem::path& adapters_folder,
                                                              const IoPorts& io = {});
// Where a composite's adapter file goes (adapters folder / folder of the id / URL's file name),
// with the naming errors of validate_adapter_path; whether anything is there is not looked at.
PathResult adapter_file_path(std::string_view model_id, std::string_view artifact_url,
                             const std::filesystem::path& adapters_folder);
// Whether the adapter's arm for the runtime exists and its installed file is in place.
bool arm_adapter_path_valid(std::string_view model_id, SidecarRuntime runtime, const AdapterDef& adapter,
                            const std::filesystem::path& adapters_folder, const IoPorts& io = {});

// The installed file of a prompt pack: adapters folder / (pack name with ":" as "-") /
// policy_pack_file_name. Errors of adapters_dir and policy_pack_file_name are passed on.
PathResult installed_pack_path(const policy_pack::PolicyPackDef& pack, const IoPorts& io = {});

// Whether the file system can report on the path (metadata readable, links followed).
bool path_reports(const std::filesystem::path& path, const IoPorts& io);

// The folder that holds an installed adapter file or pack (models folder / "adapters" / its own
// folder, as the paths above give it), opened for writing into: the models folder without
// following a final link, then "adapters" and the file's folder each from its parent, created
// (0700) when missing and never followed when a link stands in its place (ELOOP or ENOTDIR), as
// the deletion of adapter folders does.
fs::FsResult<fs::File> open_installed_folder(const std::filesystem::path& installed_file, fs::FsOps& files);

}  // namespace palisor::models
