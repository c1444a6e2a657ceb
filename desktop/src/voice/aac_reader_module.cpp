// open_aac_reader through the AAC reader module, loaded on the first clip and kept.
#include "platform/modules/program_module.hpp"
#include "voice/aac_reader.hpp"
#include "voice/aac_reader_module.hpp"

namespace palisor::voice {
namespace {

modules::LazyModule<AacReaderEntry> aac_reader_module{
    {"the AAC reader module", kAacReaderModuleName, kAacReaderEntrySymbol, kAacReaderModuleBuild}};

}  // namespace

std::expected<std::unique_ptr<ClipPacketSource>, std::string> open_aac_reader(std::span<const std::uint8_t> bytes) {
  auto entry = aac_reader_module.entry();
  // Without its decoder no clip can be read: the failure of the decoder's start.
  if (!entry) return std::unexpected("AAC decoder init failed: " + entry.error());
  return (*entry)->open(bytes);
}

}  // namespace palisor::voice
