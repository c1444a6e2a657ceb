// The figure rewrite's fuzz target entry (fuzz/figure_rewrite.cpp, linked into this suite) over
// its seeds (fuzz/seeds/figure_rewrite: a drop shadow's invalid values, a sheet's escapes, bad
// URLs), each cut short at many lengths and with single bytes changed to characters CSS reads as
// structure. The entry traps on a rewrite past its bound, an empty one or a refusal without words;
// here nothing may trap, and in test_figure_rewrite_asan no sanitizer may report.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace palisor {
namespace {

int replay(std::string_view figure) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(figure.data()), figure.size());
}

TEST(FigureRewriteFuzzReplayTest, CutAndChangedSeedsAreRewrittenOrRefusedInWords) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PALISOR_FIGURE_FUZZ_SEEDS)) {
    if (entry.path().extension() != ".svg") continue;
    ++seeds;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(seed.size(), 100u);
    EXPECT_EQ(replay(seed), 0);
    const std::size_t step = seed.size() / 97 + 1;
    for (std::size_t length = 0; length < seed.size(); length += step) {
      EXPECT_EQ(replay(std::string_view(seed).substr(0, length)), 0);
    }
    constexpr std::string_view kStructure = "\\\"'(){};:\n";
    for (std::size_t at = 0; at < seed.size(); at += step) {
      std::string changed = seed;
      changed[at] = kStructure[at % kStructure.size()];
      EXPECT_EQ(replay(changed), 0);
    }
  }
  EXPECT_GE(seeds, 4u);
}

}  // namespace
}  // namespace palisor
