/*
 * Gives model tests a temporary data folder and an environment that points to it. Files are
 * written through put, which creates the folders on the way, while put_adapter and put_pack work
 * out their targets from the shipped catalogue before calling it. The last two functions serve
 * tests that edit the registry: they parse the shipped document and load a catalogue from the
 * changed tree.
 */
#include "models_world.hpp"

#include "models/registry_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace palisor::models::testing {

ModelsWorld::ModelsWorld() : ModelsWorld(fs::real_fs()) {}

ModelsWorld::ModelsWorld(fs::FsOps& files) : io{.fs = files} {
  // io is declared before temp_, so its environment is filled in here, once the folder exists; the
  // lambda keeps its own copy of the path.
  const std::string base = temp_.path().string();
  io.env = [base](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return base;
    return std::nullopt;
  };
}

std::filesystem::path ModelsWorld::data_dir() const { return temp_.path() / "com.palisor.app"; }

void ModelsWorld::put(const std::filesystem::path& relative, std::string_view bytes) const {
  const std::filesystem::path path = models_dir() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void ModelsWorld::put_adapter(std::string_view composite) const {
  auto entry = program_catalogue().find(composite);
  if (!entry || !entry->adapter) throw std::logic_error("not a shipped composite");
  auto adapter = program_catalogue().find_adapter(*entry->adapter);
  put(std::filesystem::path("adapters") / folder_name_of(composite) / std::string(url_file_name(adapter->gguf->artifact.url)));
}

std::filesystem::path ModelsWorld::pack_path(std::string_view composite) const {
  const auto& registry = program_catalogue().registry();
  auto entry = program_catalogue().find(composite);
  for (const auto& pack : registry.policy_packs) {
    if (entry && pack.compatible_adapter == entry->adapter) {
      return adapters_dir() / folder_name_of(pack.name) / *policy_pack_file_name(pack);
    }
  }
  throw std::logic_error("no pack for the composite");
}

void ModelsWorld::put_pack(std::string_view composite) const {
  // put expects a path below the models folder, while pack_path gives a full one.
  put(std::filesystem::relative(pack_path(composite), models_dir()));
}

OrderedJson shipped_document() { return OrderedJson::parse(embedded_registry_text()); }

ModelCatalogue catalogue_from(const OrderedJson& document, std::vector<ModelEntry> bases) {
  auto catalogue = ModelCatalogue::load(write_json(document), std::move(bases));
  if (!catalogue) {
    // Recorded as a test failure first, then thrown, since there is no catalogue to return.
    ADD_FAILURE() << catalogue.error();
    throw std::runtime_error(catalogue.error());
  }
  return std::move(*catalogue);
}

}  // namespace palisor::models::testing
