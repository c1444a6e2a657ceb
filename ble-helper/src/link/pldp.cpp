/*
 * Turns a notified value into a checked frame, and a control reply into JSON bytes. The decoder
 * reads the header at fixed offsets and stops at the first broken rule, whose text it returns; the
 * length check has to come first and the overflow check before the end is computed. Neither
 * direction keeps state, but a decoded frame borrows its payload, so the value must outlive it.
 */
#include "link/pldp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace palisor::ble_helper::link {
namespace {

// The little-endian unsigned number of N bytes at `at`.
template <std::size_t N>
std::uint64_t read_le(std::span<const std::uint8_t> value, std::size_t at) {
  // Goes from the highest byte down: bytes 2c 01 give 0x01, then 0x012c, which is 300. There is no
  // bounds check here; the caller guarantees at + N bytes.
  std::uint64_t number = 0;
  for (std::size_t i = N; i-- > 0;) number = (number << 8) | value[at + i];
  return number;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
}

}  // namespace

std::expected<DataFrame, std::string> decode_data_frame(std::span<const std::uint8_t> value) {
  // The last header field ends at byte 44, so this check keeps all the fixed-offset reads below
  // within the value.
  if (value.size() < kPldpHeaderBytes) {
    return std::unexpected(fmt::format("frame is {} bytes, shorter than the {}-byte header", value.size(), kPldpHeaderBytes));
  }
  if (value[0] != 'P' || value[1] != 'L' || value[2] != 'D' || value[3] != 'P') {
    return std::unexpected(std::string("bad PLDP frame magic"));
  }
  if (value[4] != 1) return std::unexpected(fmt::format("unsupported PLDP frame version {}", value[4]));
  DataFrame frame;
  frame.stream_kind = value[5];
  if (frame.stream_kind != kStreamAudio && frame.stream_kind != kStreamBundle) {
    return std::unexpected(fmt::format("unsupported PLDP stream kind {}", frame.stream_kind));
  }
  frame.flags = static_cast<std::uint16_t>(read_le<2>(value, 6));
  if (frame.flags > 3) return std::unexpected(fmt::format("unknown PLDP flag bits in {:#06x}", frame.flags));
  const auto reserved = read_le<2>(value, 42);
  if (reserved != 0) return std::unexpected(fmt::format("PLDP reserved field must be zero, got {:#06x}", reserved));
  // The declared length must match exactly: a 50-byte value has to declare 6.
  const std::uint64_t payload_len = read_le<2>(value, 40);
  const std::size_t actual = value.size() - kPldpHeaderBytes;
  if (payload_len != actual) {
    return std::unexpected(fmt::format("payload length mismatch: header declares {}, frame has {}", payload_len, actual));
  }
  std::copy_n(value.begin() + 8, 16, frame.transfer_id.begin());
  frame.offset = read_le<8>(value, 24);
  frame.total_len = read_le<8>(value, 32);
  frame.payload = value.subspan(kPldpHeaderBytes);
  // A settle frame needs both flag bits, so flags of 2 alone are refused.
  if (frame.is_settle() && (frame.flags != 3 || !frame.payload.empty() || frame.offset != frame.total_len)) {
    return std::unexpected(std::string("settle frames must be final, empty, and at offset == total_len"));
  }
  // Tested by subtraction because the sum itself would wrap: offset UINT64_MAX - 1 with 4 payload
  // bytes would end at 2 and pass the next check.
  if (frame.offset > UINT64_MAX - actual) return std::unexpected(std::string("frame offset plus payload length overflows u64"));
  const std::uint64_t end = frame.offset + actual;
  if (end > frame.total_len) {
    return std::unexpected(fmt::format("frame ends at {}, past declared total length {}", end, frame.total_len));
  }
  // Only a final frame must reach the total: offset 100 with 20 bytes of 130 is valid unless it is
  // flagged final.
  if (frame.is_final() && end != frame.total_len) {
    return std::unexpected(fmt::format("final frame ends at {}, not declared total length {}", end, frame.total_len));
  }
  return frame;
}

std::vector<std::uint8_t> encode_data_control(const DataControl& control) {
  const std::span<const std::uint8_t> id(control.transfer_id);
  std::string text;
  // A nack needs 35 bytes up to the id, 36 for the id, 20 for the offset's key, up to 20 digits
  // and the brace: 112.
  text.reserve(kMaxDataControlBytes);
  text += control.kind == DataControl::Kind::Ack    ? R"({"kind":"data_ack","transfer_id":")"
          : control.kind == DataControl::Kind::Nack ? R"({"kind":"data_nack","transfer_id":")"
                                                    : R"({"kind":"data_settled","transfer_id":")";
  // The id is printed in wire order, with no group byte-swapped: bytes 00 to 0f begin
  // "00010203-0405-0607".
  append_hex(text, id.subspan(0, 4));
  text += '-';
  append_hex(text, id.subspan(4, 2));
  text += '-';
  append_hex(text, id.subspan(6, 2));
  text += '-';
  append_hex(text, id.subspan(8, 2));
  text += '-';
  append_hex(text, id.subspan(10, 6));
  text += control.kind == DataControl::Kind::Nack ? R"(","expected_offset":)" : R"(","next_offset":)";
  fmt::format_to(std::back_inserter(text), "{}}}", control.offset);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace palisor::ble_helper::link
