// Parsers of the JSON-text columns as rows are read: a session's 18 document columns (a damaged
// text is logged once at ERROR under palisor_lib::db::sessions and read as JSON null) and a
// student's write-up columns (a damaged text is dropped without a word). Each takes the column's
// text already read, or none for SQL NULL. Safe from any thread.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palisor::sessions {

// The log target of damaged session JSON.
inline constexpr std::string_view kSessionsLogTarget = "palisor_lib::db::sessions";

// A required document column (`behaviors`, `data`): NULL and a damaged text read as JSON null.
Json parse_json_col(std::optional<std::string> text, std::string_view column);

// An optional document column: NULL reads as none, a damaged text as a present JSON null.
std::optional<Json> parse_optional_json_col(std::optional<std::string> text, std::string_view column);

// A student's write-up column: NULL and a damaged text (the empty text included) read as none;
// nothing is logged.
std::optional<Json> parse_optional_json_quietly(std::optional<std::string> text);

}  // namespace palisor::sessions
