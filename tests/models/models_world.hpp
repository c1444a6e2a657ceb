// A data folder of its own for model tests: the environment that names it, the ports that use
// it, and small helpers to place files in the models folder.
#pragma once

#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "models/model_catalogue.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::models::testing {

class ModelsWorld {
 public:
  ModelsWorld();
  explicit ModelsWorld(fs::FsOps& files);

  // The application data folder ($XDG_DATA_HOME/com.palisor.app) and its models folder.
  std::filesystem::path data_dir() const;
  std::filesystem::path models_dir() const { return data_dir() / "models"; }
  std::filesystem::path adapters_dir() const { return models_dir() / "adapters"; }

  // Writes a file (and its folders) below the models folder.
  void put(const std::filesystem::path& relative, std::string_view bytes = "x") const;
  // The installed adapter file of a shipped composite, and the installed pack of its adapter.
  void put_adapter(std::string_view composite) const;
  void put_pack(std::string_view composite) const;
  std::filesystem::path pack_path(std::string_view composite) const;

  IoPorts io;

 private:
  ::palisor::testing::TempDir temp_;
};

// The shipped registry document as an ordered tree, for tests that change one thing in it.
OrderedJson shipped_document();
// A catalogue loaded from a changed document and base list; fails the test when it does not load.
ModelCatalogue catalogue_from(const OrderedJson& document, std::vector<ModelEntry> bases);

}  // namespace palisor::models::testing
