// Generation settings of a session summary by the amount of recorded data: a data-richness tier
// ("sparse", "moderate", "rich") and the token budget and sampling settings that go with it.
// Pure functions, safe from any thread.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace palisor::prompts {

struct SummaryParams {
  std::string_view tier;
  std::uint32_t num_predict = 0;
  float temperature = 0;
  float min_p = 0;
  bool operator==(const SummaryParams&) const = default;
};

// The tier of the entry counts (an absent count is 0; the activity count is not an entry count
// but lifts a small session with two or more activities).
SummaryParams summary_params(std::optional<std::uint32_t> log_entries, std::optional<std::uint32_t> abc_entries,
                             std::optional<std::uint32_t> narrative_entries, std::optional<std::uint32_t> activity_log);

// {"tier", "overrides": {"num_predict", "temperature", "min_p"}}, each float in its shortest
// single-precision text.
OrderedJson write_summary_params(const SummaryParams& params);

}  // namespace palisor::prompts
