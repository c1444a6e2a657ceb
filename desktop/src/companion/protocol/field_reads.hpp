// Reading one JSON value as a field type of the phone messages: integers only without fraction or
// exponent and within the type's range, strings, booleans, lists whose elements all have the
// element type, enumerations by name, position or {"name": null | {}}, and optional values for
// which null means absent. Internal to the protocol sources.
#pragma once

#include "companion/protocol/command_body.hpp"
#include "companion/protocol/json_reader.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace palisor::companion::fields {

enum class Fault : std::uint8_t {
  None,
  Type,   // a value of another JSON type (null included), or a number with fraction or exponent
  Value,  // the right type, but out of range or not one of the names
};

// An integer from 0 to max.
inline Fault read_unsigned(const JsonValue& value, std::uint64_t max, std::uint64_t& out) {
  if (value.type() != JsonValue::Type::Number) return Fault::Type;
  const JsonNumber& number = value.number();
  switch (number.kind) {
    case JsonNumber::Class::Unsigned:
      if (number.unsigned_value > max) return Fault::Value;
      out = number.unsigned_value;
      return Fault::None;
    case JsonNumber::Class::Negative:
    case JsonNumber::Class::OutOfRange: return Fault::Value;
    case JsonNumber::Class::Fraction: return Fault::Type;
  }
  return Fault::Type;
}

inline Fault read(JsonValue& value, std::uint64_t& out) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), out);
}

inline Fault read(JsonValue& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  const Fault fault = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), wide);
  out = static_cast<std::uint32_t>(wide);
  return fault;
}

inline Fault read(JsonValue& value, bool& out) {
  if (value.type() != JsonValue::Type::Boolean) return Fault::Type;
  out = value.boolean();
  return Fault::None;
}

// Moves the text out of the value.
inline Fault read(JsonValue& value, std::string& out) {
  if (value.type() != JsonValue::Type::String) return Fault::Type;
  out = std::move(value.string());
  return Fault::None;
}

template <class E>
  requires requires { EnumNames<E>::names; }
Fault read(JsonValue& value, E& out) {
  constexpr auto& names = EnumNames<E>::names;
  auto by_name = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  };
  switch (value.type()) {
    case JsonValue::Type::String: return by_name(value.string()) ? Fault::None : Fault::Value;
    case JsonValue::Type::Number: {
      std::uint64_t position = 0;
      const Fault fault = read_unsigned(value, names.size() - 1, position);
      if (fault == Fault::None) out = static_cast<E>(position);
      return fault;
    }
    case JsonValue::Type::Object: {
      const JsonObject& members = value.object();
      if (members.size() != 1 || !by_name(members.front().key)) return Fault::Value;
      const JsonValue& inner = members.front().value;
      const bool empty_object = inner.type() == JsonValue::Type::Object && inner.object().empty();
      return inner.is_null() || empty_object ? Fault::None : Fault::Type;
    }
    default: return Fault::Type;
  }
}

template <class T>
Fault read(JsonValue& value, std::vector<T>& out) {
  if (value.type() != JsonValue::Type::Array) return Fault::Type;
  JsonArray& elements = value.array();
  out.clear();
  out.reserve(elements.size());
  for (JsonValue& element : elements) {
    T item{};
    if (const Fault fault = read(element, item); fault != Fault::None) return fault;
    out.push_back(std::move(item));
  }
  return Fault::None;
}

template <class T>
Fault read(JsonValue& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return Fault::None;
  }
  T inner{};
  const Fault fault = read(value, inner);
  if (fault == Fault::None) out = std::move(inner);
  return fault;
}

// "invalid type for `{key}`" or "invalid value for `{key}`".
std::string fault_text(Fault fault, std::string_view key);

}  // namespace palisor::companion::fields
