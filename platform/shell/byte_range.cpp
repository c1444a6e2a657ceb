#include "platform/shell/byte_range.hpp"

#include <algorithm>
#include <limits>

namespace palisor::shell {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A position of the header: one or more digits; a value beyond 64 bits is held as the largest
// one (it lies past the end of every body all the same).
std::optional<std::uint64_t> position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// Whether `text` begins with the unit "bytes=" (unit names compare without regard to case).
bool bytes_unit(std::string_view text) {
  constexpr std::string_view kUnit = "bytes=";
  if (text.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

RangeAnswer parse_byte_range(std::optional<std::string_view> header, std::uint64_t size,
                             std::uint64_t open_ended_limit) {
  if (!header || !bytes_unit(*header)) return WholeBody{};
  const std::string_view spec = header->substr(6);
  // Several ranges would take a multipart answer; ignoring the header is the other answer HTTP allows.
  if (spec.find(',') != std::string_view::npos) return WholeBody{};
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return WholeBody{};
  const std::string_view head = spec.substr(0, dash);
  const std::string_view tail = spec.substr(dash + 1);
  if (head.empty()) {
    // The last `suffix` bytes; none of an empty body.
    const auto suffix = position(tail);
    if (!suffix) return WholeBody{};
    if (*suffix == 0 || size == 0) return UnsatisfiableRange{};
    return ByteRange{*suffix >= size ? 0 : size - *suffix, size - 1};
  }
  const auto first = position(head);
  if (!first) return WholeBody{};
  if (tail.empty()) {
    if (*first >= size) return UnsatisfiableRange{};
    const std::uint64_t count = std::max<std::uint64_t>(open_ended_limit, 1);
    return ByteRange{*first, size - 1 - *first < count ? size - 1 : *first + count - 1};
  }
  const auto last = position(tail);
  if (!last || *last < *first) return WholeBody{};
  if (*first >= size) return UnsatisfiableRange{};
  return ByteRange{*first, std::min(*last, size - 1)};
}

}  // namespace palisor::shell
