// The two check messages of the record reader.
#include "ai_inputs/record_reader.hpp"

#include <charconv>
#include <cmath>

namespace palisor::ai_inputs::detail {

std::string non_negative_message(std::string_view key, double value) {
  std::string out(key);
  out += " must be finite and non-negative, got ";
  if (std::isnan(value)) return out + "NaN";
  if (std::isinf(value)) return out + (value < 0 ? "-inf" : "inf");
  // Fixed notation without a precision is the shortest text that reads back as the same value.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, ec == std::errc{} ? end : buffer);
  return out;
}

std::string percentage_message(std::uint32_t value) {
  return "time_pct must be 0..=100, got " + std::to_string(value);
}

}  // namespace palisor::ai_inputs::detail
