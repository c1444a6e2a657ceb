// Pieces both claim paths share: the form in which quotes and record texts are compared, and the
// rewrite of overgeneralising wording. Pure functions, safe from any thread.
#pragma once

#include "ai_inputs/validation_inputs.hpp"
#include "prompts/pattern.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palisor::prompts {

// The text as quotes are matched: HTML entities decoded, dashes and curly quotes made plain,
// separators and arrows made spaces, every double quote an apostrophe, lower case, and white
// space collapsed to single spaces with none at either end.
std::string normalize_for_match(std::string_view text);

// The claim's wording with overgeneralising words ("always", "consistently", …) replaced by
// "in one observed instance", when it cites fewer than three notes; else nothing.
Checked<std::optional<std::string>> rewrite_overgeneralization(const ai_inputs::Claim& claim);

}  // namespace palisor::prompts
