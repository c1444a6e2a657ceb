// The fixed texts of the prompts that use no prompt pack: the student-portrait synthesis and the
// FBA descriptive and section prompts. Each lives in a source of its own under prompts/texts/;
// none ends with a line feed. The synthesis closing rules are the prompt library's
// portrait_pipeline::CRITICAL_RULES_SUFFIX, shared with the findings extraction.
#pragma once

#include <string_view>

namespace palisor::prompts::texts {

// Synthesis system message: preamble, then one guidance by session count (each guidance opens
// with two line feeds).
extern const std::string_view kPortraitPreamble;
extern const std::string_view kSmallSetGuidance;         // at most two sessions
extern const std::string_view kEmergingPatternGuidance;  // three or four
extern const std::string_view kPatternGuidance;          // five or more

// Synthesis user message: one example portrait after the header (each opens with one line feed),
// and the closing instruction (one line feed, then the line).
extern const std::string_view kTwoSessionExample;
extern const std::string_view kTwoSessionPeerExample;
extern const std::string_view kFourSessionExample;
extern const std::string_view kSixSessionAbcExample;
extern const std::string_view kEightSessionExample;
extern const std::string_view kSynthesisClosingInstruction;

// The FBA prompts: system message and the task text that ends the user message.
extern const std::string_view kFbaDescriptiveSystem;
extern const std::string_view kFbaDescriptiveTask;
extern const std::string_view kFbaSectionSystem;
extern const std::string_view kFbaSectionTask;

}  // namespace palisor::prompts::texts
