// The system message of the FBA descriptive prompt. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

const std::string_view kFbaDescriptiveSystem =
    "You are a school psychologist writing the Behavior-Analytic Observations section of an FBA report. This section is a short qualitative narrative \u2014 no numbers, no percentages, no function labels. You describe what was observed: the situations, the patterns, and illustrative examples. Respond with ONLY valid JSON.";

}  // namespace palisor::prompts::texts
