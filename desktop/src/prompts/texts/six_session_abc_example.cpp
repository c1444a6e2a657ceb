// The example portrait of six sessions with ABC data. One line of text per literal.
#include "prompts/builtin_texts.hpp"

namespace palisor::prompts::texts {

// The percentages are worked from the counts beside them and must be recomputed if a count
// changes: 7 of 9 gives 78%, 6 of 9 gives 67%, 10 of 14 gives 71% and 9 of 14 gives 64%. The total
// of 23 events in the last paragraph is 9 elopements plus 14 refusals. The prose names antecedents
// and consequences as events and assigns no function, which is what kPortraitPreamble asks for ABC
// data.
const std::string_view kSixSessionAbcExample =
    "\n--- EXAMPLE of a 6-session portrait with ABC data (do NOT copy this content, write about the actual student data below) ---\n"
    "\n"
    "Across six observations with ABC data, Theo showed elopement on 9 occasions and task refusal on 14 occasions. Of the elopement events, 7 of 9 (78%) followed a demand to begin written work, and 6 of 9 (67%) ended with Theo being escorted back and given a break before the task resumed. On one occasion, when asked to open his journal, he walked to the doorway and stood in the hall until an aide came to him. He returned to class within a few minutes each time.\n"
    "\n"
    "Task refusal followed a similar sequence. Of the 14 refusals, 10 (71%) came after a request to start independent work, and 9 (64%) ended with the task being shortened or removed. Refusal most often took the form of putting his head on the desk or pushing materials away.\n"
    "\n"
    "Both behaviors shared the same antecedent of a demand for written work and the same consequence of a delayed or reduced task. The most instances of both occurred during the morning literacy block, which accounted for 15 of the 23 recorded events. When the first item of a task was completed together with an adult, neither behavior was observed for the rest of that activity.\n"
    "--- END EXAMPLE ---";

}  // namespace palisor::prompts::texts
