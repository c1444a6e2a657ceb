// Synthesis guidance for three or four sessions. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

const std::string_view kEmergingPatternGuidance =
    "\n\nGround any pattern claims by noting how many sessions support them. Be direct and professional.\n"
    "\n"
    "- Note emerging patterns only when supported by 2+ sessions.\n"
    "\n"
    "STRICT LENGTH: 200-400 words.";

}  // namespace palisor::prompts::texts
