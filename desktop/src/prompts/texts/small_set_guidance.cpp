// Synthesis guidance for at most two sessions. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

const std::string_view kSmallSetGuidance =
    "\n\nYou are synthesizing a small number of observation sessions. This is preliminary data.\n"
    "\n"
    "- Describe what was observed. Do NOT interpret why it occurred.\n"
    "- Do NOT hypothesize about behavioral function, sensory needs, or skill deficits.\n"
    "- If a behavior occurred once, describe it as a single occurrence. Do not generalize.\n"
    "- State what was observed and the conditions under which it occurred. Interpretation is the evaluator's role.\n"
    "\n"
    "STRICT LENGTH: 150-300 words.";

}  // namespace palisor::prompts::texts
