// The last line of the synthesis user message. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

const std::string_view kSynthesisClosingInstruction =
    "\nWrite the portrait now. Synthesize by theme, not chronology. Omit sections with nothing to say.";

}  // namespace palisor::prompts::texts
