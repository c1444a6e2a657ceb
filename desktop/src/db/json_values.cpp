/*
 * Converts between column text and Json; a parse failure is told to the log, and the caller sees
 * only an empty result.
 */
#include "db/json_values.hpp"

#include "core/logging.hpp"

#include <utility>

namespace palisor::db {

std::optional<Json> parse_logged_json_column(std::string_view target, std::string_view label,
                                             std::string_view column, std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return std::move(*parsed);
  logging::error(target, "{}: corrupt JSON in column \"{}\": {}", label, column, parsed.error());
  return std::nullopt;
}

SqlValue json_text_or_null(const std::optional<Json>& value) {
  // Absent binds SQL NULL, while a present JSON null is written as the text null.
  if (!value) return nullptr;
  return write_json(*value);
}

}  // namespace palisor::db
