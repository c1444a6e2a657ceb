// The wording rewrites and flags that claim and prose validation share: colloquial contractions
// written out, certainty wording hedged outside quoted passages, and the test for emotional,
// function-label and causal language. Pure functions over the shared patterns, safe from any
// thread; each answers a PatternFailure only when a pattern reached its match limit.
#pragma once

#include "prompts/pattern.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palisor::prompts {

// strip_quotations of the text, with "gotta", "wanna", "gonna", "hafta" (any case) written out
// in lower case as "got to", "want to", "going to", "have to".
Checked<std::string> expand_colloquialisms(std::string_view text);

// The text with certainty wording outside quoted passages replaced by hedged wording ("proves"
// becomes "suggests", …), or nothing when no replacement changed anything.
Checked<std::optional<std::string>> hedge_certainty_language(std::string_view text);

// Whether the text holds wording of the kind: "emotional", "function" or "causal" (causal or
// purpose wording); compared exactly, so any other kind is never flagged.
Checked<bool> has_flagged_language(std::string_view kind, std::string_view text);

}  // namespace palisor::prompts
