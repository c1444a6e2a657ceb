// The blocks the FBA prompts share: the tail of an earlier document shown for tone, the target
// behaviour's definition with its per-session history, the settings, an optional count and the
// qualitative context of observer notes and illustrative ABC sequences. All wording is built in.
// Pure functions apart from appending to the caller's line list; any thread.
#pragma once

#include "ai_inputs/fba_evidence.hpp"
#include "ai_inputs/fba_prose_inputs.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompt_library::fba {

// A prompt under construction: the caller joins the entries with single line feeds.
using LineList = std::vector<std::string>;

// The last 1500 UTF-16 code units of the prior document (a half surrogate pair left at the cut
// becomes U+FFFD) under its tone-only heading; nothing for an absent or blank document.
void render_prior_context(LineList& lines, const std::optional<std::string>& prior_context);

// "{label}: {definition}" when every session used the same definition (compared word by word),
// else "{label}: Varies by session", a warning, "Definition history:" and one line per run of
// sessions that shared a definition. Without a history the definition argument is used as given.
void render_session_definitions(LineList& lines, std::string_view label, const std::optional<std::string>& definition,
                                const std::vector<ai_inputs::SessionDefinition>& history);

// The items joined with ", ", or "unspecified" when that join is empty.
std::string join_or_unspecified(const std::vector<std::string>& items);

// The number in decimal, or "undefined" when absent.
std::string count_or_undefined(std::optional<std::int64_t> count);

// The observer notes by session and the illustrative ABC sequences as lines joined with line
// feeds; "" when the context holds neither.
std::string render_qualitative_context(const ai_inputs::QualitativeContext& context);

}  // namespace palisor::prompt_library::fba
