/*
 * Turns a model's sampling defaults and think suppression into the JSON object and the word that
 * the model list shows.
 */
#include "models/model_entry.hpp"

#include "core/json_f32.hpp"

namespace palisor::models {

OrderedJson sampling_json(const SamplingParams& sampling) {
  OrderedJson out = OrderedJson::object();
  out["temperature"] = json_f32(sampling.temperature);
  out["top_p"] = json_f32(sampling.top_p);
  out["repeat_penalty"] = json_f32(sampling.repeat_penalty);
  out["num_predict"] = sampling.num_predict;
  out["num_ctx"] = sampling.num_ctx;
  return out;
}

std::string_view think_suppression_name(ThinkSuppression value) {
  switch (value) {
    case ThinkSuppression::NoThinkSuffix: return "no_think_suffix";
    case ThinkSuppression::EmptyThinkPrefill: return "empty_think_prefill";
    case ThinkSuppression::None: break;
  }
  // Reached by None and by a value outside the enum, so each input gets a word.
  return "none";
}

}  // namespace palisor::models
