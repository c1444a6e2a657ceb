// count_tokens: the number of tokens a model makes of a text, asked of the inference program
// while no generation runs. It holds no thread while it waits for a start of the program in
// progress; it runs on the blocking pool, where it waits for the program's answer.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "models/model_catalogue.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace palisor::sidecar {

inline constexpr std::string_view kCountDuringGeneration = "Cannot count tokens while generation is in progress";

// An unsigned 64-bit decimal number, one leading "+" allowed: else "Failed to parse token count:
// {}" with "cannot parse integer from empty string", "invalid digit found in string" or "number
// too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_token_count(std::string_view text);

using CountDone = std::function<void(std::expected<std::uint64_t, std::string>)>;

// Resolves the model (on this thread: it reads the model's files), makes sure the program runs
// (as ensure_sidecar_running, its jobs labelled `label`), tries the generation permit (never
// waits for it) and asks for the count; `done` gets the answer or the first failure's text, on
// this thread for a failure before the start, else on the blocking pool. A start refused at an
// exit drops `done` unanswered.
void count_tokens(const std::shared_ptr<SidecarProcessState>& state, const AppHandle& app,
                  const models::ModelCatalogue& catalogue, std::string text, std::string_view model, CountDone done,
                  const IoPorts& io = {}, std::string label = {});

}  // namespace palisor::sidecar
