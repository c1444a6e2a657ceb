// A data folder for serving and generation tests: the ports that name it, and helpers that place
// a base model file and hand-made prompt packs where the program's registry expects them.
#pragma once

#include "core/io_ports.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::testing {

// A pack document with every entry of the five prompt sets ("text of {key}"), made for
// `adapter`; `without` leaves one key out.
std::string pack_document(std::string_view adapter, std::optional<std::string_view> without = std::nullopt,
                          int contract_version = 7);

class ServingWorld {
 public:
  ServingWorld();

  std::filesystem::path data_home() const { return temp_.path(); }
  std::filesystem::path models_dir() const { return temp_.path() / "com.palisor.app" / "models"; }

  // The base model file of a built-in model ("qwen3.5:4b"), as a small stand-in file.
  void put_base(std::string_view model) const;
  // The adapter file of a shipped composite.
  void put_adapter(std::string_view composite) const;
  // The installed file of the registry's pack made for `adapter`, with these bytes.
  std::filesystem::path put_pack(std::string_view adapter, std::string_view bytes) const;
  std::filesystem::path pack_path(std::string_view adapter) const;

  IoPorts io;

 private:
  TempDir temp_;
};

}  // namespace palisor::testing
