// The labels of the cross-session summary block: the date range, a phase's label in descriptive
// mode, and a session digest with the student's pronouns taken out after the name.
// Pure functions, any thread.
#pragma once

#include "ai_inputs/cross_session_input.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::prompt_library::cross_session_summary {

// "2024-03-05 to 2024-04-10" as "March 5 to April 10, 2024", across years as "December 1, 2023 to
// January 15, 2024"; a single date as "March 5, 2024". A range with a side that is not a date
// comes back exactly as given; an absent range gives "".
std::string date_range_label(const std::optional<std::string>& date_range);

// The digest with every "{name} (he/him)" (letters and "/" inside, at least one "/") written as
// the name alone; the name is trimmed first, and an empty name leaves the digest as it is.
std::string strip_name_pronouns(std::string_view digest, std::string_view student_name);

// "March 5 (3 sessions)" for a phase of one day, "March 5–April 10 (7 sessions)" for a span, else
// "Observation Period {position} ({sessions} sessions)".
std::string phase_label(const ai_inputs::PhaseStatInput& phase, std::size_t position, std::uint64_t sessions);

}  // namespace palisor::prompt_library::cross_session_summary
