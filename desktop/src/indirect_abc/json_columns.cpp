/*
 * Parses stored JSON texts through one logging helper and picks what replaces a text that does not
 * parse, according to whether the column is optional or required.
 */
#include "indirect_abc/json_columns.hpp"

#include "db/json_values.hpp"

#include <utility>

namespace palisor::indirect_abc {
namespace {

std::optional<Json> parse_logged(std::string_view column, const std::string& text) {
  return db::parse_logged_json_column(kIndirectAbcLogTarget, "indirect_abc", column, text);
}

}  // namespace

std::optional<Json> parse_indirect_abc_json_column(std::string_view column, std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto value = parse_logged(column, *text);
  // Returns a present null, not none, so callers can tell a damaged text from SQL NULL.
  if (!value) return Json(nullptr);
  return value;
}

Json json_column_or_empty_array(std::string_view column, const std::string& text) {
  auto value = parse_logged(column, text);
  if (!value) return Json::array();
  return std::move(*value);
}

}  // namespace palisor::indirect_abc
