#include "indirect_abc/json_columns.hpp"

#include "core/logging.hpp"

#include <utility>

namespace palisor::indirect_abc {
namespace {

// The value of a stored JSON text, or the parser's message after the log record.
std::optional<Json> parse_logged(std::string_view column, const std::string& text) {
  auto parsed = parse_json(text);
  if (parsed) return std::move(*parsed);
  logging::error(kIndirectAbcLogTarget, "indirect_abc: corrupt JSON in column \"{}\": {}", column, parsed.error());
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_indirect_abc_json_column(std::string_view column, std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto value = parse_logged(column, *text);
  if (!value) return Json(nullptr);
  return value;
}

Json json_column_or_empty_array(std::string_view column, const std::string& text) {
  auto value = parse_logged(column, text);
  if (!value) return Json::array();
  return std::move(*value);
}

db::SqlValue optional_json_to_column(const std::optional<Json>& value) {
  if (!value) return nullptr;
  return write_json(*value);
}

}  // namespace palisor::indirect_abc
