// The model commands of the web front end: list_models, get_ai_generation_status,
// check_download_progress and cancel_download run as tasks, query_active_download at once, and
// download_model answers later: queued on no thread, then run on the blocking pool.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::models {

class ModelCatalogue;

// The bytes of a model's file on disk according to its checkpoint: "Unknown model: {}" for a
// name the catalogue lacks, 0 for an entry without gguf_file or a missing or unreadable
// checkpoint; the models folder's error is passed on.
std::expected<std::uint64_t, std::string> check_download_progress(const ModelCatalogue& catalogue, std::string_view name,
                                                                  const IoPorts& io = {});

// The module's commands for the program's command table.
std::vector<command::CommandSpec> model_commands(IoPorts io = {});

}  // namespace palisor::models
