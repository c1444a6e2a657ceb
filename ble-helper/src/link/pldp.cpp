#include "link/pldp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>

namespace palisor::ble_helper::link {
namespace {

std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::expected<DataFrame, std::string> decode_data_frame(std::span<const std::uint8_t> value) {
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
  frame.flags = static_cast<std::uint16_t>(read_le(value.subspan(6, 2)));
  if (frame.flags > 3) return std::unexpected(fmt::format("unknown PLDP flag bits in {:#06x}", frame.flags));
  const auto reserved = read_le(value.subspan(42, 2));
  if (reserved != 0) return std::unexpected(fmt::format("PLDP reserved field must be zero, got {:#06x}", reserved));
  const std::uint64_t payload_len = read_le(value.subspan(40, 2));
  const std::size_t actual = value.size() - kPldpHeaderBytes;
  if (payload_len != actual) {
    return std::unexpected(fmt::format("payload length mismatch: header declares {}, frame has {}", payload_len, actual));
  }
  std::copy_n(value.begin() + 8, 16, frame.transfer_id.begin());
  frame.offset = read_le(value.subspan(24, 8));
  frame.total_len = read_le(value.subspan(32, 8));
  frame.payload = value.subspan(kPldpHeaderBytes);
  if (frame.is_settle() && (frame.flags != 3 || !frame.payload.empty() || frame.offset != frame.total_len)) {
    return std::unexpected(std::string("settle frames must be final, empty, and at offset == total_len"));
  }
  if (frame.offset > UINT64_MAX - actual) return std::unexpected(std::string("frame offset plus payload length overflows u64"));
  const std::uint64_t end = frame.offset + actual;
  if (end > frame.total_len) {
    return std::unexpected(fmt::format("frame ends at {}, past declared total length {}", end, frame.total_len));
  }
  if (frame.is_final() && end != frame.total_len) {
    return std::unexpected(fmt::format("final frame ends at {}, not declared total length {}", end, frame.total_len));
  }
  return frame;
}

std::vector<std::uint8_t> encode_data_control(const DataControl& control) {
  const TransferId& id = control.transfer_id;
  const char* kind = control.kind == DataControl::Kind::Ack    ? "data_ack"
                     : control.kind == DataControl::Kind::Nack ? "data_nack"
                                                               : "data_settled";
  const char* field = control.kind == DataControl::Kind::Nack ? "expected_offset" : "next_offset";
  const std::string text = fmt::format(
      R"({{"kind":"{}","transfer_id":"{:02x}-{:02x}-{:02x}-{:02x}-{:02x}","{}":{}}})", kind,
      fmt::join(id.begin(), id.begin() + 4, ""), fmt::join(id.begin() + 4, id.begin() + 6, ""),
      fmt::join(id.begin() + 6, id.begin() + 8, ""), fmt::join(id.begin() + 8, id.begin() + 10, ""),
      fmt::join(id.begin() + 10, id.end(), ""), field, control.offset);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace palisor::ble_helper::link
