// libFuzzer target: any bytes as the payload of a completed bundle transfer, and as an
// l2cap_mode token and member name.
#include "link/bundle_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palisor::ble_helper;
  auto delivery = link::parse_bundle_chunk_frame(engine::BundleExpectation{"tok12345", "journal.jsonl"},
                                                 std::vector<std::uint8_t>(data, data + size));
  if (auto* chunk = std::get_if<wire::BundleChunkDelivery>(&delivery)) {
    if (chunk->payload.size() + link::kBundleHeaderBytes != size) __builtin_trap();
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  (void)link::validate_l2cap_mode("bundle", text.substr(0, cut),
                                  cut == std::string::npos ? std::string() : text.substr(cut + 1));
  return 0;
}
