/*
 * Turns measured doubles into integers and text, testing for NaN and range before each cast to an
 * integer, since converting an out-of-range double is undefined. The rounding functions build on
 * the truncating ones, and whole_or_under_one on those.
 */
#include "prompt_library/numbers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace palisor::prompt_library {

std::int64_t truncate_to_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; -2^63 is the smallest value and converts exactly.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t truncate_to_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  // The bound is 2^64, because the largest uint64 itself has no exact double.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::int64_t round_to_i64(double value) { return truncate_to_i64(std::round(value)); }
std::uint64_t round_to_u64(double value) { return truncate_to_u64(std::round(value)); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands share a sign, so the sign of b alone picks the
  // limit.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string format_one_decimal(double value) { return fmt::format("{:.1f}", value); }

std::string format_plain_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest text that reads back as the same value.
  char buffer[400];
  // A double in fixed notation needs fewer than 400 characters, even at the smallest magnitudes.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, ec == std::errc{} ? end : buffer);
}

std::string whole_or_under_one(double value) {
  // At 0.5 rounding already gives 1, so no positive value prints as "0".
  if (value > 0.0 && value < 0.5) return "under 1";
  return std::to_string(round_to_i64(value));
}

}  // namespace palisor::prompt_library
