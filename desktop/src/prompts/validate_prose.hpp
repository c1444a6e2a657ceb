// Prose validation: splits the model's prose into sentences and flags, sentence by sentence,
// every clock time and number the observation record does not back (clock times to the second,
// clock times no entry or record text has, elapsed-time stamps given as clock times, numbers the
// record never states). The prose itself is never changed. Reads nothing but its input; safe
// from any thread (the patterns are shared read-only).
#pragma once

#include "ai_inputs/validation_inputs.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {

struct ProseFlag {
  std::size_t sentence_index = 0;
  std::string span;         // the flagged text as written in the prose
  std::string_view kind;    // "clock" or "number"
  std::string reason;
  bool operator==(const ProseFlag&) const = default;
};

struct ProseValidationResult {
  std::string prose;
  std::vector<ProseFlag> flags;  // by sentence; within one, clock flags then number flags, each in text order
};

// The observation's start in seconds after midnight, read from its clock range ("9:05 to 9:35
// AM"): the end must carry "AM" or "PM"; a start without its own day half is put in the twelve-hour
// half nearest to the end minus the observed seconds. None when the range does not read so.
std::optional<std::int64_t> observation_start(std::string_view observation_time,
                                              std::optional<double> resolved_elapsed_sec);

// The flags of the prose. Fails only when a pattern cannot finish on the prose itself (the match
// limit), with "Prose could not be checked against the record (…)".
std::expected<ProseValidationResult, std::string> validate_prose(ai_inputs::ValidateProseInput input);

// The result object: "prose", "flags" (each with sentenceIndex, span, class, severity "block",
// reason, in this order) and an empty "rewritten" list.
OrderedJson prose_validation_json(const ProseValidationResult& result);

}  // namespace palisor::prompts
