// The FBA descriptive-analysis and section prompts: the evidence digest of one behaviour as
// labelled lines under a built-in task text; no pack, lease or state. Pure, any thread.
#pragma once

#include "ai_inputs/fba_prose_inputs.hpp"
#include "prompts/prompt_reply.hpp"

namespace palisor::prompts {

// The descriptive narrative (no numbers or function labels): head lines, the convergence line,
// the qualitative context, the task text.
PromptMessages build_fba_descriptive_messages(const ai_inputs::FbaDescriptivePromptInput& input);

// The prose around evidence slots: head lines, one "[{anchorId}] {text}" line per filled slot in
// a fixed order, the valid slot IDs, the qualitative context, the task text.
PromptMessages build_fba_section_messages(const ai_inputs::FbaSectionPromptInput& input);

}  // namespace palisor::prompts
