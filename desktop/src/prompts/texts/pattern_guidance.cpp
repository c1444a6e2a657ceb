// Synthesis guidance for five or more sessions. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

const std::string_view kPatternGuidance =
    "\n\nDescribe the cross-session patterns the data show. Be direct and professional.\n"
    "\n"
    "- State patterns and condition contrasts directly, with the counts that support them.\n"
    "\n"
    "STRICT LENGTH: 200-400 words.";

}  // namespace palisor::prompts::texts
