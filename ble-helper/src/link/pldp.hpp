// The data-plane frames the phone notifies on data_out ("PLDP": a 44-byte little-endian header
// naming the transfer, the slice's offset, the transfer's total length and the payload length,
// then the payload) and the helper's control replies on transfer_in (data_ack, data_nack,
// data_settled as compact JSON). Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace palisor::ble_helper::link {

inline constexpr std::size_t kPldpHeaderBytes = 44;
// The longest control reply: a data_nack at the largest 64-bit offset.
inline constexpr std::size_t kMaxDataControlBytes = 112;
inline constexpr std::uint8_t kStreamAudio = 1;
inline constexpr std::uint8_t kStreamBundle = 2;

using TransferId = std::array<std::uint8_t, 16>;

struct DataFrame {
  std::uint8_t stream_kind = 0;
  std::uint16_t flags = 0;
  TransferId transfer_id{};
  std::uint64_t offset = 0;
  std::uint64_t total_len = 0;
  std::span<const std::uint8_t> payload;  // a view into the decoded value
  bool is_final() const { return (flags & 1) != 0; }
  bool is_settle() const { return (flags & 2) != 0; }
  bool is_probe() const { return !is_settle() && !is_final() && payload.empty(); }
};

// The frame, or the reason it is refused (its text).
std::expected<DataFrame, std::string> decode_data_frame(std::span<const std::uint8_t> value);

struct DataControl {
  enum class Kind : std::uint8_t { Ack, Nack, Settled };
  Kind kind = Kind::Ack;
  TransferId transfer_id{};
  std::uint64_t offset = 0;  // next_offset, or expected_offset of a nack
  friend bool operator==(const DataControl&, const DataControl&) = default;
};

// {"kind":…,"transfer_id":"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx","next_offset"|"expected_offset":n}
std::vector<std::uint8_t> encode_data_control(const DataControl& control);

}  // namespace palisor::ble_helper::link
