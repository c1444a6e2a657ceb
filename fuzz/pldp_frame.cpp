// libFuzzer target: any bytes as a data_out value through the PLDP decoder; a frame it accepts
// must hold its own bounds.
#include "link/pldp.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palisor::ble_helper;
  auto frame = link::decode_data_frame(std::span<const std::uint8_t>(data, size));
  if (frame) {
    const bool bounded = frame->payload.size() + link::kPldpHeaderBytes == size &&
                         frame->offset + frame->payload.size() <= frame->total_len && frame->flags <= 3;
    if (!bounded) __builtin_trap();
    (void)link::encode_data_control({link::DataControl::Kind::Nack, frame->transfer_id, frame->offset});
  }
  return 0;
}
