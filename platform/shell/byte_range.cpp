#include "platform/shell/byte_range.hpp"

#include <charconv>

namespace palisor::shell {
namespace {

std::optional<std::size_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeAnswer parse_byte_range(std::optional<std::string_view> header, std::size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header || !header->starts_with(kUnit)) return WholeBody{};
  const std::string_view spec = header->substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return WholeBody{};
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return WholeBody{};
  const std::string_view head = spec.substr(0, dash);
  const std::string_view tail = spec.substr(dash + 1);
  if (head.empty()) {
    // The last `suffix` bytes.
    const auto suffix = number(tail);
    if (!suffix) return WholeBody{};
    if (*suffix == 0 || size == 0) return UnsatisfiableRange{};
    return ByteRange{*suffix >= size ? 0 : size - *suffix, size - 1};
  }
  const auto first = number(head);
  if (!first) return WholeBody{};
  if (tail.empty()) {
    if (*first >= size) return UnsatisfiableRange{};
    return ByteRange{*first, size - 1};
  }
  const auto last = number(tail);
  if (!last || *last < *first) return WholeBody{};
  if (*first >= size) return UnsatisfiableRange{};
  return ByteRange{*first, *last >= size ? size - 1 : *last};
}

}  // namespace palisor::shell
