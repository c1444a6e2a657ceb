// The example portrait of two sessions. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

// The sample contrasts two settings, 42% of intervals off task in seatwork and 12% in the small
// group, and stops at the contrast without saying why it arose, in line with kSmallSetGuidance. It
// mentions no peer rates, which kPortraitPreamble allows only when peer data is present. Its
// marker line is the same as in kTwoSessionPeerExample, so only the body tells the two apart.
const std::string_view kTwoSessionExample =
    "\n--- EXAMPLE of a 2-session portrait (do NOT copy this content, write about the actual student data below) ---\n"
    "\n"
    "Jordan, a third-grade student, was observed once during independent math seatwork and once during a teacher-led small-group reading activity. During math seatwork, Jordan was off task in 42% of intervals, most often looking around the room or sorting materials in the desk. After each teacher redirect, Jordan returned to the worksheet within a few seconds and kept working briefly before looking away again. The teacher redirected Jordan four times during the seatwork period, each time with a quiet verbal prompt.\n"
    "\n"
    "In the small-group reading activity, off-task behavior fell to 12% of intervals. Jordan answered questions when called on and read aloud fluently, a strength that was evident throughout the group. Jordan also helped a peer find the correct page without being asked.\n"
    "\n"
    "Jordan stayed engaged far more often in the small, teacher-led format than during independent seatwork.\n"
    "--- END EXAMPLE ---";

}  // namespace palisor::prompts::texts
