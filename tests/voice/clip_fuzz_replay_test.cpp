// The voice clip fuzz target's entry (fuzz/voice_clip.cpp, linked into this suite) over its seeds:
// clips made by ffmpeg, each cut short at many lengths and with single bits flipped. The entry
// traps on a WAV whose sizes do not match; here nothing may crash or trap.
#include "clip_fixtures.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace palisor {
namespace {

TEST(VoiceClipFuzzReplayTest, TruncatedAndBitFlippedClipsDecodeOrFailCleanly) {
  testing::TempDir dir;
  const std::vector<std::vector<std::uint8_t>> seeds = {
      testing::read_bytes(testing::make_tone_clip(dir.path() / "tone.aac", 16000, 1, 0.3)),
      testing::read_bytes(testing::make_tone_clip(dir.path() / "mpeg2.aac", 16000, 1, 0.3, {"-write_mpeg2", "1"})),
      testing::read_bytes(testing::make_tone_clip(dir.path() / "tone.m4a", 44100, 2, 0.3)),
  };
  for (const std::vector<std::uint8_t>& seed : seeds) {
    ASSERT_GT(seed.size(), 64u);
    const std::size_t step = seed.size() / 24 + 1;
    for (std::size_t length = 0; length <= seed.size(); length += step) {
      EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), length), 0);
    }
    for (std::size_t at = 0; at < seed.size(); at += step) {
      std::vector<std::uint8_t> flipped = seed;
      flipped[at] ^= static_cast<std::uint8_t>(1U << (at % 8));
      EXPECT_EQ(LLVMFuzzerTestOneInput(flipped.data(), flipped.size()), 0);
    }
  }
}

}  // namespace
}  // namespace palisor
