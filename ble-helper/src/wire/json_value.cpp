/*
 * Writes a JSON value as compact text, with no spaces or line breaks between its parts.
 * append_value chooses by the type held in the variant and calls itself for array elements and
 * object members, so its call depth follows the nesting of the value. Strings and object keys
 * share the escaping used for event lines.
 */
#include "wire/json_value.hpp"

#include "wire/json_escape.hpp"

#include <charconv>
#include <string_view>
#include <type_traits>

namespace palisor::ble_helper::wire {
namespace {

void append_value(std::string& out, const JsonValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>) {
          // The longest integer here, -9223372036854775808, takes 20 characters.
          char digits[24];
          out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        } else if constexpr (std::is_same_v<V, double>) {
          append_double(out, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, JsonArray>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            append_value(out, v[i]);
          }
          out.push_back(']');
        } else {
          // Takes the type that has no branch above, the object; members come out in the order the
          // container yields them.
          out.push_back('{');
          bool first = true;
          for (const auto& [key, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, key);
            out.push_back(':');
            append_value(out, member);
          }
          out.push_back('}');
        }
      },
      value.v);
}

}  // namespace

void append_double(std::string& out, double value) {
  char digits[32];
  const std::string_view text(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  out.append(text);
  // Keeps a whole number recognisable as a double: 1.0 is printed as 1 and gets .0 added, while
  // 0.5 and 1e+30 stay as they are.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

std::string write_compact(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace palisor::ble_helper::wire
