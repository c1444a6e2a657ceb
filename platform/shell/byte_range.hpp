// The one byte range of an HTTP Range header ("bytes=first-last", "bytes=first-", "bytes=-suffix")
// over a body of known size. A header of several ranges or of another unit is ignored (the whole
// body is answered), as HTTP allows.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace palisor::shell {

struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};
struct WholeBody {};
struct UnsatisfiableRange {};

using RangeAnswer = std::variant<WholeBody, ByteRange, UnsatisfiableRange>;

RangeAnswer parse_byte_range(std::optional<std::string_view> header, std::size_t size);

}  // namespace palisor::shell
