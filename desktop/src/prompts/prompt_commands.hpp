// The prompt commands: build_session_digest_prompt, build_summary_prompt, build_extraction_prompt,
// build_synthesis_prompt, build_fba_descriptive_prompt, build_fba_section_prompt,
// build_claim_extraction_prompt, build_fba_hypothesis_prompt, build_cross_session_summary_prompt
// and get_web_prompt_text. Each reads its input first, then its state (PackStore and
// ServingRequests; ServingRequests alone for the extraction and synthesis; none for the two FBA
// prompts with built-in texts), then servingRequest, and runs at once on the main thread.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::prompts {

// The commands for the program's command table.
std::vector<command::CommandSpec> prompt_commands();

}  // namespace palisor::prompts
