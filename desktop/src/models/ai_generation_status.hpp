// AiGenerationStatus: whether the tuned models whose base model is installed have their adapter
// file and prompt pack in place, worked out afresh from the catalogue, the files and the transfer
// state, and sent to the web front end as "ai-generation-status". Any thread; nothing here waits.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "models/fetch_state.hpp"
#include "models/model_catalogue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::models {

inline constexpr std::string_view kAiGenerationStatusEvent = "ai-generation-status";

struct AiGenerationStatus {
  enum class State { Idle, Downloading, Ready, Failed, Stopped };
  State state = State::Idle;
  std::uint64_t downloaded_bytes = 0;  // Downloading only
  std::uint64_t total_bytes = 0;       // Downloading only
  std::string message;                 // Failed only
  bool operator==(const AiGenerationStatus&) const = default;
};

// {"state":…} first, then the state's own keys: downloaded_bytes and total_bytes, or message.
OrderedJson ai_generation_status_json(const AiGenerationStatus& status);

// A copy of the first pack whose compatible_adapter equals the name exactly.
std::optional<policy_pack::PolicyPackDef> find_policy_pack_for_adapter(const std::vector<policy_pack::PolicyPackDef>& packs,
                                                                       std::string_view adapter_name);

// The readiness over one catalogue and transfer state; never fails.
AiGenerationStatus compute_ai_generation_status(const ModelCatalogue& catalogue, AdapterFetchState& adapters,
                                                PackFetchState& packs, const IoPorts& io = {});
// The readiness of the program: its catalogue and registered transfer state (an object not
// registered counts as in its initial state).
AiGenerationStatus compute_ai_generation_status(const AppHandle& app, const IoPorts& io = {});

// Computes the program's readiness and emits it as "ai-generation-status" to every window.
void emit_ai_generation_status(const AppHandle& app, const IoPorts& io = {});

}  // namespace palisor::models
