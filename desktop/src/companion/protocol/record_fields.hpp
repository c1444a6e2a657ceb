// Reading the desktop-side companion records (the session manifest, the checkout packet, the
// state body) from the companion JSON reader's values with one field table per record: each field
// at most once, required fields present, unknown names skipped; an optional field takes null as
// absent, a defaulted one refuses null. Errors name the field and never quote the input. Record
// types add overloads of read_value in this namespace (found through JsonValue). Internal to the
// protocol sources.
#pragma once

#include "companion/protocol/field_reads.hpp"
#include "companion/protocol/json_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace palisor::companion {

using RecordRead = std::optional<std::string>;  // an error text, or nothing

inline std::string record_type_fault(std::string_view name) { return fields::fault_text(fields::Fault::Type, name); }

// How an enumeration may be written besides its name: also as an object with one member, the
// name, whose value is null; and one more name read as one of the values.
template <class E>
struct EnumReading {
  static constexpr bool object_form = false;
  static constexpr std::string_view alias{};
  static constexpr E alias_of{};
};

// Integers, booleans and texts by the field readers' rules.
template <class T>
RecordRead read_value(JsonValue& value, std::string_view name, T& out) {
  const fields::Fault fault = fields::read(value, out);
  if (fault == fields::Fault::None) return std::nullopt;
  return fields::fault_text(fault, name);
}

inline RecordRead read_value(JsonValue& value, std::string_view name, std::uint8_t& out) {
  std::uint64_t wide = 0;
  const fields::Fault fault = fields::read_unsigned(value, 255, wide);
  if (fault != fields::Fault::None) return fields::fault_text(fault, name);
  out = static_cast<std::uint8_t>(wide);
  return std::nullopt;
}

// An enumeration by name, or with `object_form` also as {"name": null}.
template <class E, bool object_form = EnumReading<E>::object_form>
RecordRead read_enum(JsonValue& value, std::string_view name, E& out) {
  const std::string* text = nullptr;
  if (value.type() == JsonValue::Type::String) {
    text = &value.string();
  } else if (object_form && value.type() == JsonValue::Type::Object && value.object().size() == 1 &&
             value.object().front().value.is_null()) {
    text = &value.object().front().key;
  } else {
    return record_type_fault(name);
  }
  constexpr auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) {
      out = static_cast<E>(i);
      return std::nullopt;
    }
  }
  if (!EnumReading<E>::alias.empty() && *text == EnumReading<E>::alias) {
    out = EnumReading<E>::alias_of;
    return std::nullopt;
  }
  std::string expected;
  for (const std::string_view known : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", known);
  return fmt::format("invalid value for `{}`, expected one of {}", name, expected);
}

template <class E>
  requires std::is_enum_v<E>
RecordRead read_value(JsonValue& value, std::string_view name, E& out) {
  return read_enum(value, name, out);
}

// Any finite JSON number.
inline RecordRead read_value(JsonValue& value, std::string_view name, double& out) {
  if (value.type() != JsonValue::Type::Number) return record_type_fault(name);
  const JsonNumber& number = value.number();
  switch (number.kind) {
    case JsonNumber::Class::Unsigned: out = static_cast<double>(number.unsigned_value); break;
    case JsonNumber::Class::Negative: out = static_cast<double>(number.signed_value); break;
    case JsonNumber::Class::OutOfRange:
    case JsonNumber::Class::Fraction: out = number.float_value; break;
  }
  // Written back, a value that is not finite would turn into null.
  if (!std::isfinite(out)) return fields::fault_text(fields::Fault::Value, name);
  return std::nullopt;
}

template <class T>
RecordRead read_value(JsonValue& value, std::string_view name, std::vector<T>& out) {
  if (value.type() != JsonValue::Type::Array) return record_type_fault(name);
  out.clear();
  out.reserve(value.array().size());
  for (JsonValue& element : value.array()) {
    T item{};
    if (RecordRead error = read_value(element, name, item)) return error;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

template <class T>
RecordRead read_value(JsonValue& value, std::string_view name, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (RecordRead error = read_value(value, name, inner)) return error;
  out = std::move(inner);
  return std::nullopt;
}

// One field of a record: its name, whether it must be present, and where it goes.
struct RecordField {
  std::string_view name;
  bool required;
  void* target;
  RecordRead (*read)(JsonValue&, std::string_view, void*);
};

template <class T>
struct IsOptionalField : std::false_type {};
template <class T>
struct IsOptionalField<std::optional<T>> : std::true_type {};

// A field; `defaulted` marks one that keeps its value when missing (and refuses null).
template <class T>
RecordField record_field(std::string_view name, T& out, bool defaulted = false) {
  return RecordField{name, !IsOptionalField<T>::value && !defaulted, &out,
                     [](JsonValue& value, std::string_view field_name, void* target) {
                       return read_value(value, field_name, *static_cast<T*>(target));
                     }};
}

// The members of one object against a record's fields; `skip` names one more member to pass over.
inline RecordRead read_record_fields(JsonObject& members, std::span<const RecordField> fields, std::string_view skip = {}) {
  std::uint64_t seen = 0;
  for (JsonMember& member : members) {
    if (!skip.empty() && member.key == skip) continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.key != fields[i].name) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((seen & bit) != 0) return fmt::format("duplicate field `{}`", member.key);
      seen |= bit;
      if (RecordRead error = fields[i].read(member.value, fields[i].name, fields[i].target)) return error;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && (seen & (std::uint64_t{1} << i)) == 0) return fmt::format("missing field `{}`", fields[i].name);
  }
  return std::nullopt;
}

enum class RecordForm : std::uint8_t {
  ObjectOnly,
  ObjectOrArray,  // also an array of the fields in order, trailing optional and defaulted ones left off
};

inline RecordRead read_record(JsonValue& value, std::string_view name, std::span<const RecordField> fields,
                              RecordForm form = RecordForm::ObjectOnly) {
  if (value.type() == JsonValue::Type::Object) return read_record_fields(value.object(), fields);
  if (form == RecordForm::ObjectOrArray && value.type() == JsonValue::Type::Array) {
    JsonArray& elements = value.array();
    if (elements.size() > fields.size()) {
      return fmt::format("invalid length {} for `{}`, expected at most {} elements", elements.size(), name, fields.size());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < elements.size()) {
        if (RecordRead error = fields[i].read(elements[i], fields[i].name, fields[i].target)) return error;
      } else if (fields[i].required) {
        return fmt::format("missing field `{}`", fields[i].name);
      }
    }
    return std::nullopt;
  }
  return record_type_fault(name);
}

}  // namespace palisor::companion
