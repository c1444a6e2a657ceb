// The example portrait of two sessions with a comparison peer. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

// Each rate of the student is paired with the peer's rate from the same setting: 38% against 10%
// off task in seatwork, then 14% against 8% in the group. The closing remark that the gap narrowed
// rests on these pairs, 28 points falling to 6, so they have to change together. This sample shows
// a peer comparison, which kPortraitPreamble forbids when the input holds no peer data.
const std::string_view kTwoSessionPeerExample =
    "\n--- EXAMPLE of a 2-session portrait (do NOT copy this content, write about the actual student data below) ---\n"
    "\n"
    "Marcus, a fourth-grade student, was observed during independent math seatwork and during a teacher-led small-group reading activity. During math seatwork, Marcus was off task in 38% of intervals and called out in 15% of intervals, while a comparison peer observed in the same session was off task in 10% and called out in 2% of intervals. Marcus responded to teacher redirects by returning to the task, though usually only for a short time. The teacher redirected him five times during the period, most often with a verbal reminder from across the room.\n"
    "\n"
    "During small-group reading, Marcus was off task in 14% of intervals compared with 8% for the peer, and calling out was not observed. He offered detailed answers about the story, a strength the teacher acknowledged during the lesson. When the teacher paused to check for understanding, Marcus waited for his turn and raised his hand before speaking, which he did not do during seatwork.\n"
    "\n"
    "The gap between Marcus and his peer narrowed considerably in the smaller, teacher-led format. Calling out occurred only when he was working alone and the teacher was helping other students.\n"
    "--- END EXAMPLE ---";

}  // namespace palisor::prompts::texts
