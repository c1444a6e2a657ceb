// The answer of a headless input line the shell does not act on (one past the read-ahead while
// the loop is held, one longer than a line may be), made from the line's start alone, so nothing
// of the rest is read. Any thread.
#pragma once

#include "platform/shell/ipc.hpp"

#include <string_view>

namespace palisor::shell {

// From the addressing members at the head of the line (each read only when it comes before the
// line's other members): a call whose id and command stand there gets its reply, "command {cmd}
// was not run: {reason}"; a call, request or shell_op whose id stands there an error line with that
// id, "{kind}: the line was not read: {reason}"; any other line the error line `unaddressed`.
OrderedJson refusal_of_line(std::string_view head, std::string_view reason, std::string_view unaddressed);

}  // namespace palisor::shell
