// ServingLease: what one serving request decided (the task, the model and files that serve it,
// the adapter identity its results report, the released prompt pack), immutable once stored and
// shared by reference. Plain values, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "models/serving_model.hpp"
#include "prompt_library/policy_pack.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace palisor {

// What a generation runs on: model id, model path or repository, template, MLX revision,
// adapter path, runtime.
using GenerationTarget = models::ServingModel;

// The adapter identity a result reports.
struct GenerationProvenance {
  std::optional<std::string> adapter_name;
  std::optional<std::uint32_t> artifact_version;
  std::uint32_t serving_contract = 0;
  bool operator==(const GenerationProvenance&) const = default;
};

// {"adapter_name","artifact_version","serving_contract"} in this order, absent values as null.
OrderedJson provenance_json(const GenerationProvenance& provenance);

struct ServingLease {
  std::string task;  // the task the front end named, byte for byte
  GenerationTarget target;
  GenerationProvenance identity;
  std::shared_ptr<const prompt_library::PolicyPack> pack;  // null: the prompt sets of PackStore
};

}  // namespace palisor
