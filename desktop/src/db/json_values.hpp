// JSON values as the record code reads them from rows and writes them to answers and columns:
// a stored JSON text parsed with its damage logged, an optional field as a JSON value or null,
// and an optional JSON field as its bound column value. Safe from any thread.
#pragma once

#include "core/json.hpp"
#include "db/statements.hpp"

#include <optional>
#include <string_view>

namespace palisor::db {

// The value of a stored JSON text; a text that does not parse (the empty text included) is
// logged once at ERROR under `target` as "{label}: corrupt JSON in column \"{column}\": {reason}"
// and answers none.
std::optional<Json> parse_logged_json_column(std::string_view target, std::string_view label,
                                             std::string_view column, std::string_view text);

// An optional field as a JSON value: null when absent.
template <class J = Json, class T>
J json_or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

// The bound value of an optional JSON field: NULL when absent, else its compact JSON text.
SqlValue json_text_or_null(const std::optional<Json>& value);

}  // namespace palisor::db
