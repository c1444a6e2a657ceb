/*
 * Converts small values to compact JSON and Base64 text to a fixed array, keeping no state of its
 * own: the writers append to the caller's CompactWriter, so calls must come in output order.
 */
#include "companion/checkout/wire_values.hpp"

#include "core/base64.hpp"

#include <algorithm>

namespace palisor::companion {

std::optional<std::array<std::uint8_t, 16>> decode_b64_16(std::string_view text) {
  auto bytes = base64::decode(text);
  // Must come before the copy: 17 decoded bytes would run past the array, and 15 would leave a
  // zero at its end.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

void serialize_yes_no(YesNo value, CompactWriter& out) { out.string(enum_name(value)); }

void serialize_subject_field(std::string_view name, std::optional<MarkSubject> subject, CompactWriter& out) {
  out.key(name);
  if (subject) {
    out.string(enum_name(*subject));
  } else {
    out.null();
  }
}

void write_u32_array(std::span<const std::uint32_t> numbers, CompactWriter& out) {
  out.begin_array();
  for (std::uint32_t number : numbers) out.unsigned_integer(number);
  out.end_array();
}

}  // namespace palisor::companion
