// count_tokens: the number of tokens a model makes of a text, asked of the inference program
// while no generation runs. Blocking: run it on the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "models/model_catalogue.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace palisor::sidecar {

inline constexpr std::string_view kCountDuringGeneration = "Cannot count tokens while generation is in progress";

// An unsigned 64-bit decimal number, one leading "+" allowed: else "Failed to parse token count:
// {}" with "cannot parse integer from empty string", "invalid digit found in string" or "number
// too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_token_count(std::string_view text);

// Resolves the model, makes sure the program runs, tries the generation permit (never waits
// for it) and asks for the count; the answer or the first failure's text.
std::expected<std::uint64_t, std::string> count_tokens(SidecarProcessState& state, const AppHandle& app,
                                                       const models::ModelCatalogue& catalogue, std::string text,
                                                       std::string_view model, const IoPorts& io = {});

}  // namespace palisor::sidecar
