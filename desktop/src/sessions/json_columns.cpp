/*
 * Turns column text into JSON so that a damaged cell costs that one value and not the whole row:
 * no parser here reports an error to its caller.
 */
#include "sessions/json_columns.hpp"

#include "core/logging.hpp"

#include <utility>

namespace palisor::sessions {

// parse_json reads one value with optional white space around it, nested at most 127 deep.

Json parse_json_col(std::optional<std::string> text, std::string_view column) {
  if (!text) return Json(nullptr);
  auto parsed = parse_json(*text);
  if (parsed) return std::move(*parsed);
  logging::error(kSessionsLogTarget, "parse_json_col: corrupt JSON in column \"{}\": {}", column, parsed.error());
  // The caller cannot tell this null from SQL NULL; the log line is the only trace.
  return Json(nullptr);
}

std::optional<Json> parse_optional_json_col(std::optional<std::string> text, std::string_view column) {
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (parsed) return std::move(*parsed);
  logging::error(kSessionsLogTarget, "parse_optional_json_col: corrupt JSON in column \"{}\": {}", column,
                 parsed.error());
  // Being present, this null differs from the nullopt that SQL NULL gives.
  return Json(nullptr);
}

std::optional<Json> parse_optional_json_quietly(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace palisor::sessions
