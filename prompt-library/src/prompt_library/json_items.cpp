/*
 * Finds one indexed item in either JSON shape; object keys must match the plain decimal exactly,
 * so "01" never answers index 1.
 */
#include "prompt_library/json_items.hpp"

#include <string>

namespace palisor::prompt_library {

const Json* json_item_at(const Json& value, std::size_t index) {
  if (value.is_array()) return index < value.size() ? &value[index] : nullptr;
  if (value.is_object()) {
    const auto member = value.find(std::to_string(index));
    return member == value.end() ? nullptr : &*member;
  }
  return nullptr;
}

}  // namespace palisor::prompt_library
