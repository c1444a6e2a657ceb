// The one byte range of an HTTP Range header ("bytes=first-last", "bytes=first-", "bytes=-suffix")
// over a body of known size, by the rules of HTTP range requests: a header of another unit, of
// several ranges or that is not valid is ignored (the whole body is answered, as HTTP allows), a
// valid range that the body cannot satisfy answers 416. An open-ended range ("bytes=first-") is
// answered with at most `open_ended_limit` bytes; the reader asks again from where that answer
// ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace palisor::shell {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
struct WholeBody {};
struct UnsatisfiableRange {};

using RangeAnswer = std::variant<WholeBody, ByteRange, UnsatisfiableRange>;

RangeAnswer parse_byte_range(std::optional<std::string_view> header, std::uint64_t size,
                             std::uint64_t open_ended_limit = UINT64_MAX);

}  // namespace palisor::shell
