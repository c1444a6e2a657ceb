// The example portrait of eight sessions. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

// The adjacent literals join into one static text, so the view stays valid for the whole run. It
// opens with a newline and ends without one, so it can follow a text that lacks a final line
// break, while anything placed after it has to bring its own. The marker lines tell the model
// where the sample starts and stops and not to copy it. When editing figures, keep each mean
// inside its range, as with 41% in 30% to 55%, 13% in 8% to 20% and 14% in 10% to 18%. The body is
// organised by setting, not by session, as kPortraitPreamble demands.
const std::string_view kEightSessionExample =
    "\n--- EXAMPLE of an 8-session portrait (do NOT copy this content, write about the actual student data below) ---\n"
    "\n"
    "Lena was observed eight times across three settings: the general education classroom, the resource room and the lunchroom. In the general education classroom, her off-task behavior ranged from 30% to 55% of intervals, with a mean of 41%, and disruptions such as talking to peers during instruction ranged from 8% to 20%, with a mean of 13%. Rates were highest during lengthy teacher lectures and independent writing, and lowest when the class worked in pairs with a clear, short task. In these lessons, redirects from the teacher were followed by brief periods of renewed attention, usually lasting only a few minutes before she turned back to the peers beside her.\n"
    "\n"
    "In the resource room, off-task behavior ranged from 10% to 18% of intervals, with a mean of 14%, and disruptions were rare, ranging from 0% to 4%. Lena followed multi-step directions, asked for help when she needed it and finished her assignments within the time given. She also helped a classmate locate materials without being asked. Her work in the resource room was accurate and neatly organized, and she stayed with a reading task for the full twenty minutes of one observation.\n"
    "\n"
    "In the lunchroom, disruptions ranged from 5% to 12% of intervals and occurred mostly during the loud minutes before dismissal. The contrast between settings was consistent: smaller groups, shorter tasks and frequent adult check-ins were associated with lower rates of both behaviors, while long stretches of whole-class instruction were associated with the highest rates. Lena's strengths in following directions and helping peers were seen most clearly where the structure was highest.\n"
    "--- END EXAMPLE ---";

}  // namespace palisor::prompts::texts
