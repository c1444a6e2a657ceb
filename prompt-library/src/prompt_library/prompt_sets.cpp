// The five set builders: one walk over a key table each, copying every text out of the pack.
#include "prompt_library/prompt_sets.hpp"

#include <utility>

namespace palisor::prompt_library {
namespace {

// The walk follows the table, not the struct, so table order decides which missing key is
// reported, and a field without a row stays empty without an error. On failure the partly filled
// set is dropped.
template <class Set, std::size_t N>
std::expected<Set, std::string> build_set(const PolicyPack& pack, const std::array<PromptKey<Set>, N>& table) {
  Set set;
  for (const auto& [key, field] : table) {
    auto text = required_entry(pack.entries, key);
    if (!text) return std::unexpected(std::move(text.error()));
    set.*field = std::string(*text);
  }
  return set;
}

// Reduces a result to success or its message, so that checks on different set types share one
// return type.
template <class Set>
std::expected<void, std::string> builds(const std::expected<Set, std::string>& built) {
  if (!built) return std::unexpected(built.error());
  return {};
}

}  // namespace

std::expected<DigestPromptSet, std::string> digest_prompts_from_pack(const PolicyPack& pack) {
  return build_set(pack, kDigestPromptKeys);
}

std::expected<CrossSessionPromptSet, std::string> cross_session_prompts_from_pack(const PolicyPack& pack) {
  return build_set(pack, kCrossSessionPromptKeys);
}

std::expected<HypothesisPromptSet, std::string> hypothesis_prompts_from_pack(const PolicyPack& pack) {
  return build_set(pack, kHypothesisPromptKeys);
}

std::expected<SummaryPromptSet, std::string> summary_prompts_from_pack(const PolicyPack& pack) {
  return build_set(pack, kSummaryPromptKeys);
}

// Cannot use build_set, because these texts are stored under their key instead of in a named
// field.
std::expected<WebPromptSet, std::string> web_prompts_from_pack(const PolicyPack& pack) {
  WebPromptSet set;
  for (const std::string_view key : kWebPromptKeys) {
    auto text = required_entry(pack.entries, key);
    if (!text) return std::unexpected(std::move(text.error()));
    set.insert_or_assign(std::string(key), std::string(*text));
  }
  return set;
}

std::expected<void, std::string> check_pack_for_purpose(const PolicyPack& pack, std::string_view purpose) {
  if (purpose == "digest") return builds(digest_prompts_from_pack(pack));
  if (purpose == "hypothesis") {
    // This purpose needs two sets. The hypothesis set goes first, so its message wins when both
    // are incomplete.
    if (auto hypothesis = builds(hypothesis_prompts_from_pack(pack)); !hypothesis) return hypothesis;
    return builds(web_prompts_from_pack(pack));
  }
  if (purpose == "claim_extraction" || purpose == "summary_narrative") return builds(summary_prompts_from_pack(pack));
  if (purpose == "cross_session_summary" || purpose == "cross_session_intervention") {
    return builds(cross_session_prompts_from_pack(pack));
  }
  // An unrecognised purpose is not an error in itself: a misspelt "digests" is judged by the web
  // set.
  return builds(web_prompts_from_pack(pack));
}

}  // namespace palisor::prompt_library
