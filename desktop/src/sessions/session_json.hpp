// The JSON object of a session as the front end receives it: always all 56 members (an absent
// value is null), members in byte order of their names at every level, documents embedded as
// values. Built as the answer's own ordered type, so a list is not copied again on its way out.
// Pure function, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "sessions/session.hpp"

namespace palisor::sessions {

// The session's object; the record's texts are moved into it. A real that is not finite is
// written null; a whole real keeps its ".0" in the text form (write_json).
OrderedJson session_to_json(Session session);

}  // namespace palisor::sessions
