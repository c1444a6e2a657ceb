// Reading typed values out of parsed JSON, with the reader messages that commands answer
// ("invalid type: integer `5`, expected a string", "missing field `id`", …).
// Pure functions, safe from any thread. Record reading builds on these (ai_inputs/, db/).
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace palisor::value_read {

template <class T>
using Read = std::expected<T, std::string>;

// How a value is named inside an invalid-type message: "null", "boolean `true`", "integer `-3`",
// "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

// "invalid type: {describe(met)}, expected {expected}"
std::string invalid_type(const Json& met, std::string_view expected);
// "invalid value: integer `{value}`, expected {expected}"
std::string invalid_value(const Json& integer, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "invalid length {count}, expected {expected}"
std::string invalid_length(std::size_t count, std::string_view expected);

Read<std::string> text(const Json& value);   // "a string"
// A string that names a file or folder: also refused when it holds U+0000, which would end the
// path early at every system call ("a path must not contain the character U+0000 (NUL)").
Read<std::string> path_text(const Json& value);
inline constexpr std::string_view kNulInPath = "a path must not contain the character U+0000 (NUL)";
Read<bool> boolean(const Json& value);       // "a boolean"
Read<double> f64(const Json& value);         // any number; "f64"
Read<float> f32(const Json& value);          // any number; "f32"

// Integers: a number held as an integer within the range of T; a floating value (even a whole
// one) is an invalid type, an integer out of range an invalid value. `expected` names the kind
// in messages ("u8", "u32", "u64", "usize", "i32", "i64").
Read<std::uint8_t> u8(const Json& value);
Read<std::uint32_t> u32(const Json& value);
Read<std::uint64_t> u64(const Json& value, std::string_view expected = "u64");
Read<std::int32_t> i32(const Json& value);
Read<std::int64_t> i64(const Json& value);

}  // namespace palisor::value_read
