// The JSON object of a session as the front end receives it: always all 56 members (an absent
// value is null), members in byte order of their names at every level, documents embedded as
// values. One table of fields drives both forms: the object as a value (get_session) and the same
// bytes written straight into a list's text. Pure functions, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "sessions/session.hpp"

namespace palisor::sessions {

// The session's object; the record's texts are moved into it. A real that is not finite is
// written null; a whole real keeps its ".0" in the text form (write_json).
OrderedJson session_to_json(Session session);

// The same object written into `out` as the next value, with the bytes the shell writes of
// session_to_json's object.
void write_session_json(JsonTextWriter& out, Session session);

}  // namespace palisor::sessions
