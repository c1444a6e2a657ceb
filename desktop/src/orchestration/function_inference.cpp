// Stage one sums the consequence counts per function in 64 bits and compares the winner's share
// exactly in integers; stage two matches lower-cased tags (full Unicode mapping) against fixed
// keyword lists as plain substrings.
#include "orchestration/function_inference.hpp"

#include "prompts/unicode_text.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

namespace palisor::orchestration {
namespace {

using ai_inputs::ChainAnalysis;
using ai_inputs::TagCount;
using ai_inputs::TagSet;
using Keywords = std::span<const std::string_view>;

// In tie-break order.
constexpr std::array<std::string_view, 4> kFunctions = {"escape", "attention", "tangible", "automatic"};

// kDemand and kLowStimulation are tested against the antecedent, the other four lists against the
// consequence. Entries must be lower case, because matches compares them with lower-cased text; a
// stem such as "stimulat" covers both "stimulation" and "stimulating".
constexpr std::string_view kDemand[] = {"demand", "task", "direction", "correction", "non-preferred", "academic"};
constexpr std::string_view kEscape[] = {"removed", "avoided", "avoidance", "escape", "delayed", "lowered", "removal", "withdraw"};
constexpr std::string_view kAttention[] = {"attention", "social", "reaction", "reprimand", "redirection"};
constexpr std::string_view kLowStimulation[] = {"alone", "unstructured", "no interaction", "sensory change"};
constexpr std::string_view kAutomatic[] = {"sensory", "automatic", "stimulat", "self-stimulat", "no social", "maintained"};
constexpr std::string_view kTangible[] = {"tangible", "access", "item", "obtained", "gained", "activity gained"};

constexpr FunctionInference kUndetermined{"undetermined", "insufficient"};

// The caller lower-cases the text first. A hit may lie inside a longer word: "item" also matches
// "items".
bool matches(const std::string& lowered, Keywords keywords) {
  for (std::string_view keyword : keywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// Stage one: none when the tag set gives no category to any counted consequence.
std::optional<FunctionInference> from_tag_set(const ChainAnalysis& chain, const std::optional<TagSet>& tag_set) {
  if (!tag_set || !tag_set->consequences || tag_set->consequences->empty()) return std::nullopt;
  // Keyed by the lower-cased label, so chain tags match whatever their case; of two tags with the
  // same label, the later one that has a category wins.
  std::unordered_map<std::string, std::string> categories;
  for (const auto& tag : *tag_set->consequences) {
    if (tag.category) categories[prompts::lower_case(tag.label)] = *tag.category;
  }
  if (categories.empty() || !chain.consequences) return std::nullopt;
  std::array<std::uint64_t, 4> counters{};
  std::uint64_t total = 0;
  for (const TagCount& entry : *chain.consequences) {
    const auto found = categories.find(prompts::lower_case(entry.tag));
    if (found == categories.end()) continue;
    for (std::size_t f = 0; f < kFunctions.size(); ++f) {
      // The category must equal a function name exactly. Any other category adds to neither
      // counters nor total, so it does not dilute the winner's share.
      if (found->second != kFunctions[f]) continue;
      counters[f] += entry.count;
      total += entry.count;
    }
  }
  // Without this return a zero total would pass the test below as 0 >= 0 and report "escape" as
  // "strong".
  if (total == 0) return std::nullopt;
  std::size_t primary = 0;
  for (std::size_t f = 1; f < kFunctions.size(); ++f) {
    // The strict comparison keeps the earlier function on a tie: with escape 3 and tangible 3,
    // escape stays primary.
    if (counters[f] > counters[primary]) primary = f;
  }
  // share = counter / total, compared as 10·counter against 7·total and 2·counter against total.
  __extension__ using Wide = unsigned __int128;  // 10 times a 64-bit sum does not fit 64 bits
  const Wide counter = counters[primary];
  const Wide all = total;
  // With a total of 10, a counter of 7 gives 70 >= 70 and "strong", 5 gives 10 >= 10 and
  // "moderate", and 4 gives 8 < 10 and "insufficient", still with the winning function named.
  const std::string_view confidence = 10 * counter >= 7 * all ? "strong" : 2 * counter >= all ? "moderate" : "insufficient";
  return FunctionInference{kFunctions[primary], confidence};
}

// Looks at the first antecedent and first consequence only, so it relies on the order of those
// lists; the check at the top also guards the front() calls. The first matching rule wins: "Task
// demand" followed by "Task removed" gives escape, while the same antecedent followed by "Peer
// attention" falls through to attention.
FunctionInference from_keywords(const ChainAnalysis& chain) {
  if (!chain.antecedents || chain.antecedents->empty() || !chain.consequences || chain.consequences->empty()) {
    return kUndetermined;
  }
  const std::string antecedent = prompts::lower_case(chain.antecedents->front().tag);
  const std::string consequence = prompts::lower_case(chain.consequences->front().tag);
  if (matches(antecedent, kDemand) && matches(consequence, kEscape)) return {"escape", "strong"};
  if (matches(consequence, kAttention)) return {"attention", "moderate"};
  if (matches(antecedent, kLowStimulation) && matches(consequence, kAutomatic)) return {"automatic", "moderate"};
  if (matches(consequence, kTangible)) return {"tangible", "moderate"};
  return kUndetermined;
}

}  // namespace

// Keywords are tried only when stage one gives no result at all; a counted answer with
// "insufficient" confidence is final.
FunctionInference infer_function(const ChainAnalysis& chain, const std::optional<TagSet>& tag_set) {
  if (auto counted = from_tag_set(chain, tag_set)) return *counted;
  return from_keywords(chain);
}

OrderedJson function_inference_json(const FunctionInference& inference) {
  OrderedJson out = OrderedJson::object();
  out["primary"] = inference.primary;
  out["confidence"] = inference.confidence;
  return out;
}

}  // namespace palisor::orchestration
