// A JSON value's text with the type of every number, so 1, 1u and 1.0 differ: for comparing what
// two readers of the same line made of it. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace palisor::testing {

inline std::string typed_json_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::string text = "{";
      for (const auto& [name, member] : value.items()) text += nlohmann::json(name).dump() + ":" + typed_json_text(member) + ",";
      return text + "}";
    }
    case nlohmann::json::value_t::array: {
      std::string text = "[";
      for (const nlohmann::json& element : value) text += typed_json_text(element) + ",";
      return text + "]";
    }
    case nlohmann::json::value_t::number_integer: return "i" + value.dump();
    case nlohmann::json::value_t::number_unsigned: return "u" + value.dump();
    case nlohmann::json::value_t::number_float: return "f" + value.dump();
    default: return value.dump();
  }
}

}  // namespace palisor::testing
