// The model list the web front end shows: every catalogue entry this computer can run, with its
// display fields and whether it is installed. Computed afresh from the catalogue and the files
// on every call. Any thread.
#pragma once

#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "models/model_catalogue.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace palisor::models {

// The base model a composite runs on: its adapter's arm for the entry's runtime names it; none
// for a base model or when the adapter or the arm is missing.
std::optional<std::string> composite_base_model(const ModelEntry& entry, const std::vector<AdapterDef>& adapters);

// An adapter's size in the list: max(1, ceiling(bytes / 1,000,000)).
std::uint64_t adapter_size_mb(std::uint64_t bytes);

// The list as a JSON array in catalogue order, mlx entries left out; fails with the models
// folder's error, or "LlamaCpp models must have gguf_file" for a base without one.
std::expected<OrderedJson, std::string> list_models(const ModelCatalogue& catalogue, const IoPorts& io = {});

}  // namespace palisor::models
