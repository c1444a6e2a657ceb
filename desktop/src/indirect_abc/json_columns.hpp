// The JSON-text columns of the indirect ABC tables, as rows are read and written: a stored text
// that does not parse never fails a read; it is logged once at ERROR under
// palisor_lib::db::indirect_abc and read as JSON null (an empty array for the entries' two
// required category columns). Pure apart from the log record; safe from any thread.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palisor::indirect_abc {

// The log target of the indirect ABC record code.
inline constexpr std::string_view kIndirectAbcLogTarget = "palisor_lib::db::indirect_abc";

// An optional JSON column: NULL reads as none, a damaged text (the empty text included) as a
// present JSON null after its log record.
std::optional<Json> parse_indirect_abc_json_column(std::string_view column, std::optional<std::string> text);

// A required JSON column (the category columns of an entry): the parsed value whatever its kind,
// or an empty array after the log record when the text does not parse.
Json json_column_or_empty_array(std::string_view column, const std::string& text);

}  // namespace palisor::indirect_abc
