// Typed value reading out of parsed JSON and the reader messages built from the value met.
// The float and string descriptions are fixed texts that no library writes in this exact form,
// so they are laid out here from std::to_chars output.
#include "core/value_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace palisor::value_read {

namespace {

// The shortest round-trip text of a finite non-negative double, laid out by magnitude:
// whole values below 1e16 end in ".0", values from 1e16 up and below 1e-5 take exponent form.
std::string float_magnitude(double magnitude) {
  if (magnitude == 0.0) return "0.0";
  // Scientific shortest form gives the significant digits and the decimal exponent.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  if (ec != std::errc{}) return "0.0";  // cannot happen with a 64-byte buffer
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (magnitude >= 1e16 || magnitude < 1e-5) {
    std::string out(1, digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(exponent);
    return out;
  }
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    // 0.000ddd
    return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  if (exponent + 1 >= count) {
    // Whole value: digits, trailing zeros, ".0".
    return digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0') + ".0";
  }
  const auto split = static_cast<std::size_t>(exponent + 1);
  return digits.substr(0, split) + "." + digits.substr(split);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string magnitude = float_magnitude(std::fabs(value));
  return std::signbit(value) ? "-" + magnitude : magnitude;
}

// Double quotes, backslashes and control characters are escaped with a backslash; every
// other character (UTF-8 included) is copied as it stands.
std::string quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string integer_text(const Json& integer) {
  if (integer.is_number_unsigned()) return std::to_string(integer.get<std::uint64_t>());
  if (integer.is_number_integer()) return std::to_string(integer.get<std::int64_t>());
  return float_text(integer.get<double>());
}

// A number held as an integer, checked against the range [lo, hi] of the target kind.
template <class T>
Read<T> integer(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(value, expected));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(value, expected));
      }
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(value, expected));
      }
    }
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + integer_text(value) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type(const Json& met, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe(met);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const Json& integer, std::string_view expected) {
  std::string out = "invalid value: integer `";
  out += integer_text(integer);
  out += "`, expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(count);
  out += ", expected ";
  out += expected;
  return out;
}

Read<std::string> text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<std::string> path_text(const Json& value) {
  Read<std::string> path = text(value);
  if (path && path->find('\0') != std::string::npos) {
    return std::unexpected(std::string(kNulInPath));
  }
  return path;
}

Read<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<double> f64(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Read<float> f32(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
  const double v = value.get<double>();
  // Beyond the float range the value becomes an infinity (a plain conversion would be undefined).
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

Read<std::uint8_t> u8(const Json& value) { return integer<std::uint8_t>(value, "u8"); }
Read<std::uint32_t> u32(const Json& value) { return integer<std::uint32_t>(value, "u32"); }
Read<std::uint64_t> u64(const Json& value, std::string_view expected) {
  return integer<std::uint64_t>(value, expected);
}
Read<std::int32_t> i32(const Json& value) { return integer<std::int32_t>(value, "i32"); }
Read<std::int64_t> i64(const Json& value) { return integer<std::int64_t>(value, "i64"); }

}  // namespace palisor::value_read
