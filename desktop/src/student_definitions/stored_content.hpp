// The `content` documents of definitions and ABC tag sets: any JSON value, stored as its compact
// text (object members in byte order of their keys) and handed back parsed. Pure functions, safe
// from any thread.
#pragma once

#include "core/json.hpp"

#include <string>
#include <string_view>

namespace palisor::student_definitions {

// The compact JSON text that is stored for `content`.
inline std::string content_text(const Json& content) { return write_json(content); }

// The stored text as one JSON value; a text that does not parse (the empty text included) reads
// as an empty object, without a failure and without changing the row.
Json content_value(std::string_view text);

}  // namespace palisor::student_definitions
