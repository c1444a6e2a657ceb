// The float's shortest text parsed back as a double: write_json's shortest double form of that
// double is the same text, since a shorter one would also round to the float.
#include "core/json_f32.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace palisor {

double json_f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double wide = static_cast<double>(value);
  std::from_chars(buffer, written.ptr, wide);
  return wide;
}

}  // namespace palisor
