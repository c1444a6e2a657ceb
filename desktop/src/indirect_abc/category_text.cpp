/*
 * Serialises a JSON value to text only if it is an array; an empty one passes too.
 */
#include "indirect_abc/category_text.hpp"

namespace palisor::indirect_abc {

std::expected<std::string, std::string> json_array_to_text(const Json& value) {
  if (value.is_array()) return write_json(value);
  return std::unexpected(std::string("expected JSON array, got ") + (value.is_null() ? "null" : "other"));
}

}  // namespace palisor::indirect_abc
