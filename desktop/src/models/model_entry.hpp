// ModelEntry: one language model of the catalogue (a built-in base model or a registry
// composite), with its sampling defaults and think suppression, and their JSON forms.
// Plain values, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "models/sidecar_runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::models {

// Default sampling of a model.
struct SamplingParams {
  float temperature = 0.0f;
  float top_p = 0.0f;
  float repeat_penalty = 0.0f;
  std::int32_t num_predict = 0;
  std::uint32_t num_ctx = 0;
  bool operator==(const SamplingParams&) const = default;
};

// {"temperature","top_p","repeat_penalty","num_predict","num_ctx"} in this order; the floats in
// their shortest form, a float that is not finite as null.
OrderedJson sampling_json(const SamplingParams& sampling);

// How the model's thinking output is suppressed; the inference side applies it.
enum class ThinkSuppression { None, NoThinkSuffix, EmptyThinkPrefill };

// "none", "no_think_suffix" or "empty_think_prefill".
std::string_view think_suppression_name(ThinkSuppression value);

struct ModelEntry {
  std::string name;  // the model id, unique in the catalogue
  std::string display_name;
  std::string description;
  std::string stability;
  std::string template_name;  // the prompt template ("chatml")
  std::uint64_t size_mb = 0;
  std::optional<std::uint64_t> size_bytes;  // exact size of a base file; none for composites
  std::uint32_t context_size = 0;
  SamplingParams sampling;
  SidecarRuntime runtime = SidecarRuntime::LlamaCpp;
  ThinkSuppression think_suppression = ThinkSuppression::None;
  std::optional<std::string> gguf_file;  // file name in the models folder (llama.cpp bases)
  std::optional<std::string> mlx_repo;
  std::optional<std::string> mlx_revision;
  std::optional<std::string> download_url;  // on the public model host
  std::optional<std::string> mirror_url;    // on the maker's model mirror
  std::optional<std::string> sha256_hash;   // 64 lower-case hex digits of the whole base file
  std::optional<std::string> adapter;       // a composite's registry adapter; none for a base
  bool operator==(const ModelEntry&) const = default;
};

}  // namespace palisor::models
