// A JSON value tree as the command reader holds a pairing payload: objects as maps in ascending
// byte order of their keys (a repeated key keeps its last value), arrays in order, integers as
// unsigned or signed 64-bit numbers, other numbers as 64-bit floating point. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace palisor::ble_helper::wire {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

struct JsonValue {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject> v;
  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v == b.v; }
};

// Appends a floating-point number in shortest round-trip form, with ".0" when it would
// otherwise read back as an integer.
void append_double(std::string& out, double value);

// The compact JSON text of the value: no white space, object members in key order, strings
// escaped as in the helper's events, floating-point numbers in shortest round-trip form.
std::string write_compact(const JsonValue& value);

}  // namespace palisor::ble_helper::wire
