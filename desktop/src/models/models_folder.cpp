/*
 * Works out where model files, adapters and prompt packs lie under the application's data folder,
 * and whether they are there. The paths build on each other: models_dir names the folder,
 * ensure_models_dir also makes it, and adapters_dir adds a level that it does not make. Presence
 * checks ask for metadata only and do not read a file's content. open_installed_folder goes the
 * other way, from an installed file's path to an open handle on its folder.
 */
#include "models/models_folder.hpp"

#include "core/app_identity.hpp"
#include "models/adapter_registry.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace palisor::models {
namespace {

// `name` inside the open folder, made when missing, opened without following a link.
fs::FsResult<fs::File> open_or_make_folder_at(fs::File& parent, std::string_view name, fs::FsOps& files) {
  // An existing entry is no failure here; the open below then decides whether it can be used as a
  // folder.
  if (auto made = files.create_folder_at(parent, name, 0700); !made && made.error().error_number() != EEXIST)
    return std::unexpected(std::move(made.error()));
  fs::OpenOptions options;
  options.folder = true;
  options.read = true;
  options.write = false;
  options.create = false;
  return files.open_at(parent, name, options);
}

}  // namespace

PathResult models_dir(const IoPorts& io) {
  auto data = app_identity::app_data_dir(io.env);
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "models";
}

PathResult ensure_models_dir(const IoPorts& io) {
  auto folder = models_dir(io);
  if (!folder) return folder;
  if (auto made = io.fs.create_folders(*folder, 0700); !made) {
    return std::unexpected("Failed to create models directory: " + os_error_text(made.error()));
  }
  return folder;
}

PathResult adapters_dir(const IoPorts& io) {
  auto folder = ensure_models_dir(io);
  if (!folder) return folder;
  return *folder / "adapters";
}

// A metadata call that fails for whatever reason, such as a denied permission, counts as absent.
bool path_reports(const std::filesystem::path& path, const IoPorts& io) { return io.fs.metadata(path).has_value(); }

std::expected<bool, std::string> base_file_present(const ModelEntry& entry, const IoPorts& io) {
  // An mlx base counts as present without a look at the disk, so true is no proof of files for
  // that runtime.
  if (entry.runtime == SidecarRuntime::Mlx) return true;
  if (!entry.gguf_file) return std::unexpected(fmt::format("llama.cpp base {} has no gguf_file configured", entry.name));
  auto folder = ensure_models_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return path_reports(*folder / *entry.gguf_file, io);
}

// An error, such as a missing gguf_file or a models folder that can't be made, reads as not
// installed.
bool model_installed(const ModelEntry& entry, const IoPorts& io) { return base_file_present(entry, io).value_or(false); }

PathResult adapter_file_path(std::string_view model_id, std::string_view artifact_url,
                             const std::filesystem::path& adapters_folder) {
  const std::string folder = folder_name_of(model_id);
  const std::string_view file = url_file_name(artifact_url);
  // Both parts are checked before the join, because joining an absolute path would replace
  // adapters_folder and a ".." would climb out of it.
  if (!is_plain_name(file)) return std::unexpected(fmt::format("adapter for {} has a malformed artifact URL", model_id));
  if (!is_plain_name(folder)) return std::unexpected(std::string("Invalid adapter path"));
  return adapters_folder / folder / std::string(file);
}

std::expected<std::string, std::string> validate_adapter_path(std::string_view model_id, std::string_view artifact_url,
                                                              const std::filesystem::path& adapters_folder,
                                                              const IoPorts& io) {
  auto place = adapter_file_path(model_id, artifact_url, adapters_folder);
  if (!place) return std::unexpected(std::move(place.error()));
  const std::filesystem::path& path = *place;
  const std::string_view file = url_file_name(artifact_url);
  if (!path_reports(path, io)) {
    return std::unexpected(fmt::format("Model {} is missing adapter file {}. Re-download required.", model_id, file));
  }
  std::string text = path.string();
  // On Linux a path may hold any bytes, so a file that exists can still be refused here when its
  // path is not valid UTF-8.
  if (!utf8::is_valid(text)) return std::unexpected(std::string("Invalid adapter path"));
  return text;
}

bool arm_adapter_path_valid(std::string_view model_id, SidecarRuntime runtime, const AdapterDef& adapter,
                            const std::filesystem::path& adapters_folder, const IoPorts& io) {
  const auto& arm = adapter.arm_for(runtime);
  return arm && validate_adapter_path(model_id, arm->artifact.url, adapters_folder, io).has_value();
}

// Packs share the adapters folder with the adapters, each in a folder made from the pack's name.
// The models folder is created on the way, but the pack's own folder is not, and the file may be
// absent.
PathResult installed_pack_path(const policy_pack::PolicyPackDef& pack, const IoPorts& io) {
  auto adapters = adapters_dir(io);
  if (!adapters) return adapters;
  auto file = policy_pack_file_name(pack);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string folder = folder_name_of(pack.name);
  if (!is_plain_name(folder)) return std::unexpected(fmt::format("policy pack {} does not make a plain folder name", pack.name));
  return *adapters / folder / *file;
}

// Expects a path shaped like models/adapters/x/file: x is the folder returned, and two steps up
// from it lies models. The two lower folders are made when missing, each opened relative to the
// handle above it, so the levels already opened are not looked up by path again.
fs::FsResult<fs::File> open_installed_folder(const std::filesystem::path& installed_file, fs::FsOps& files) {
  const std::filesystem::path own = installed_file.parent_path();
  const std::filesystem::path adapters = own.parent_path();
  auto models = files.open_folder(adapters.parent_path());
  if (!models) return models;
  auto opened = open_or_make_folder_at(*models, adapters.filename().string(), files);
  if (!opened) return opened;
  return open_or_make_folder_at(*opened, own.filename().string(), files);
}

}  // namespace palisor::models
