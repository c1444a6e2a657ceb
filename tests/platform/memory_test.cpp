// The memory figures of /proc: the meminfo and statm readings with their edge values, and the
// same figures read from the running system.
#include "platform/fs/faulty_fs.hpp"
#include "platform/sysinfo/memory.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <limits>

namespace palisor::sysinfo {
namespace {

// Checks the memory figures in three stages: the parsers on literal text, the readers on a small
// imitation of /proc in a temporary folder, and the readers on the running system. The results are
// in bytes. System figures that cannot be read come out as 0, while a process without a readable
// figure gives nullopt. Products too large for 64 bits stop at kMax.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(MemoryFigures, MeminfoFieldsInKibibytes) {
  struct Case {
    const char* name;
    std::string text;
    MemoryFigures figures;
  };
  // The third figure is the committed memory above the total: 20000 - 16000 = 4000 kB in the first
  // case, and 0 rather than a wrapped value when less is committed. A missing total counts as 0,
  // so all 7 kB are above it. When both values saturate, their difference is 0.
  const Case cases[] = {
      {"usual", "MemTotal:       16000 kB\nMemFree:  100 kB\nMemAvailable:    9000 kB\nCommitted_AS:   20000 kB\n",
       {16000 * 1024ull, 9000 * 1024ull, 4000 * 1024ull}},
      {"commit below total stops at 0", "MemTotal: 16000 kB\nMemAvailable: 1 kB\nCommitted_AS: 15999 kB\n",
       {16000 * 1024ull, 1024, 0}},
      {"missing fields count 0", "MemFree: 5 kB\nCommitted_AS: 7 kB", {0, 0, 7 * 1024ull}},
      {"unreadable value counts 0", "MemTotal: lots kB\nMemAvailable:\n", {0, 0, 0}},
      {"products saturate", "MemTotal: 18446744073709551615 kB\nCommitted_AS: 18446744073709551615 kB\n",
       {kMax, 0, 0}},
      {"a look-alike key is not the field", "MemTotalish: 5 kB\nMemTotal: 6 kB\n", {6 * 1024ull, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_meminfo(c.text), c.figures) << c.name;
}

TEST(MemoryFigures, StatmResidentPages) {
  // The second field counts pages, so 250 pages of 4096 bytes give 1024000 bytes.
  EXPECT_EQ(parse_statm_resident("1000 250 30 4 0 60 0\n", 4096), 250u * 4096);
  EXPECT_EQ(parse_statm_resident("  1000   7", 16384), 7u * 16384);
  EXPECT_EQ(parse_statm_resident("1000\n", 4096), std::nullopt);
  EXPECT_EQ(parse_statm_resident("", 4096), std::nullopt);
  // Plain 64-bit multiplication would wrap here to 4096 below 2^64, so the result must be held at
  // the maximum.
  EXPECT_EQ(parse_statm_resident("1 18446744073709551615", 4096), kMax);
}

TEST(MemoryFigures, ReadsTheFilesUnderTheRootAndAnswersNothingForAMissingProcess) {
  testing::TempDir root;
  // The unnamed stream is destroyed at the end of the statement, which writes the file out before
  // it is read.
  std::ofstream(root / "meminfo") << "MemTotal: 8 kB\nMemAvailable: 2 kB\nCommitted_AS: 10 kB\n";
  std::filesystem::create_directories(root / "42");
  std::ofstream(root / "42" / "statm") << "9 3 1 1 0 1 0\n";
  // 8 kB and 2 kB become 8192 and 2048 bytes, and 10 - 8 = 2 kB committed above the total gives
  // the last 2048.
  EXPECT_EQ(read_memory_figures(fs::real_fs(), root.path()), (MemoryFigures{8192, 2048, 2048}));
  EXPECT_EQ(process_resident_bytes(42, fs::real_fs(), root.path()), 3 * page_size_bytes());
  EXPECT_EQ(process_resident_bytes(0, fs::real_fs(), root.path()), std::nullopt);
  EXPECT_EQ(process_resident_bytes(43, fs::real_fs(), root.path()), std::nullopt);

  fs::FaultyFs faulty;
  // The file still exists with good values, so the zeros below can come only from the injected
  // read failure.
  faulty.inject({fs::FsOp::ReadFile, "*/meminfo"});
  EXPECT_EQ(read_memory_figures(faulty, root.path()), MemoryFigures{});
}

TEST(MemoryFigures, TheRunningSystemsFigures) {
  std::ifstream meminfo("/proc/meminfo");
  std::string text((std::istreambuf_iterator<char>(meminfo)), std::istreambuf_iterator<char>());
  const MemoryFigures figures = read_memory_figures();
  // Only the total is compared exactly, because available memory changes between the two reads.
  EXPECT_EQ(figures.ram_total_bytes, parse_meminfo(text).ram_total_bytes);
  EXPECT_GT(figures.ram_total_bytes, 0u);
  EXPECT_GT(figures.ram_available_bytes, 0u);
  EXPECT_EQ(page_size_bytes(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  auto own = process_resident_bytes(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);
  EXPECT_EQ(*own % page_size_bytes(), 0u);
}

}  // namespace
}  // namespace palisor::sysinfo
