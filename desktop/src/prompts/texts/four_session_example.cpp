// The example portrait of four sessions. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

// The counts in the sample have to agree with each other: leaving the seat is reported in three of
// four observations, and the closing paragraph again names three of four sessions. That also meets
// the rule in kEmergingPatternGuidance that a pattern needs at least two sessions behind it. The
// 18% to 46% range is given without a mean. The text starts with a newline but has none after its
// end marker, so a following text must supply the break.
const std::string_view kFourSessionExample =
    "\n--- EXAMPLE of a 4-session portrait (do NOT copy this content, write about the actual student data below) ---\n"
    "\n"
    "Priya was observed four times, during independent seatwork, whole-group instruction and transitions. Off-task behavior ranged from 18% to 46% of intervals, with the highest rates during independent seatwork. Priya left her seat without permission during three of the four observations, usually walking to the pencil sharpener or to a classmate's desk. After teacher redirects she re-engaged briefly, typically for less than a minute, before leaving her seat or looking away again.\n"
    "\n"
    "During whole-group instruction Priya stayed seated and raised her hand to answer questions more often than in other settings. Transitions were brief and were not associated with out-of-seat behavior in either session that included them. When the teacher checked in at her desk during seatwork, Priya completed several problems in a row before the next break in attention.\n"
    "\n"
    "Across settings, off-task behavior and leaving the seat were most frequent when work was completed alone, a pattern present in three of the four sessions. Short check-ins from an adult were followed by the longest stretches of on-task work observed.\n"
    "--- END EXAMPLE ---";

}  // namespace palisor::prompts::texts
