// The four outcomes as constants; the entry total is summed in 64 bits so three large counts
// cannot wrap round to a small one.
#include "prompts/summary_params.hpp"

#include "core/json_f32.hpp"

namespace palisor::prompts {
namespace {

// From sparse to rich the temperature rises and min_p falls. The two moderate settings share tier
// and token budget, so the tier text alone does not tell them apart.
constexpr SummaryParams kSparse{"sparse", 500, 0.35f, 0.08f};
constexpr SummaryParams kModeratePlain{"moderate", 2000, 0.40f, 0.07f};
constexpr SummaryParams kModerateActive{"moderate", 2000, 0.43f, 0.065f};
constexpr SummaryParams kRich{"rich", 2000, 0.45f, 0.06f};

}  // namespace

SummaryParams summary_params(std::optional<std::uint32_t> log_entries, std::optional<std::uint32_t> abc_entries,
                             std::optional<std::uint32_t> narrative_entries, std::optional<std::uint32_t> activity_log) {
  const std::uint64_t total = std::uint64_t{log_entries.value_or(0)} + abc_entries.value_or(0) +
                              narrative_entries.value_or(0);
  // Comes before the activity check, so activities without any entry stay sparse.
  if (total == 0) return kSparse;
  // Four ABC entries are enough on their own, although the total is then only 4.
  if (total >= 6 || abc_entries.value_or(0) >= 4) return kRich;
  // With two activities, 3 entries are rich and 2 are moderate; with one activity, 5 entries stay
  // at the plain moderate setting.
  if (activity_log.value_or(0) >= 2) return total >= 3 ? kRich : kModerateActive;
  return kModeratePlain;
}

OrderedJson write_summary_params(const SummaryParams& params) {
  OrderedJson overrides = OrderedJson::object();
  overrides["num_predict"] = params.num_predict;
  // Widened to a double, 0.40f would be written as 0.4000000059604645.
  overrides["temperature"] = json_f32(params.temperature);
  overrides["min_p"] = json_f32(params.min_p);
  OrderedJson out = OrderedJson::object();
  out["tier"] = params.tier;
  out["overrides"] = std::move(overrides);
  return out;
}

}  // namespace palisor::prompts
