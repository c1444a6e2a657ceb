// The read-only views of the inference program: the diagnostics record with its nulls and the
// hello figures, and the metrics with their 2-second cache on the manual clock.
#include "platform/clock/manual_clock.hpp"
#include "platform/sysinfo/memory.hpp"
#include "sidecar/status_commands.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;

// Of the three pushed lines the middle one alone reaches the JSON: the tail is filtered when the
// record is built, not when lines are pushed.
TEST(SidecarDiagnostics, NullsBeforeAnyRunThenTheFiguresOfTheState) {
  SidecarProcessState state;
  EXPECT_EQ(sidecar_diagnostics_json(state).dump(),
            R"({"state":"stopped","pid":null,"tokensPerSec":null,"stderrTail":[],"selectedBackend":null,)"
            R"("gpu":null,"device":null})");
  EXPECT_FALSE(sidecar_running(state));

  state.process.run_state = SidecarRunState::Cooldown;
  state.pid = 4321;
  // The speed is held as the bits of a float, so it must go in through bit_cast; a plain 12.5
  // would become the integer 12. The value is exact in binary, so it prints without rounding
  // digits.
  state.tokens_per_sec_bits = std::bit_cast<std::uint32_t>(12.5f);
  state.selected_backend = "Vulkan";
  state.gpu = true;
  state.device = "GPU 0";
  state.stderr_tail->push("untagged line");
  state.stderr_tail->push("[palisor-infer] ratio 1:2");
  state.stderr_tail->push("[palisor-infer-mlx] opened /data/x");
  EXPECT_EQ(sidecar_diagnostics_json(state).dump(),
            R"({"state":"cooldown","pid":4321,"tokensPerSec":12.5,"stderrTail":["[palisor-infer] ratio 1:2"],)"
            R"("selectedBackend":"Vulkan","gpu":true,"device":"GPU 0"})");
  state.process.run_state = SidecarRunState::Running;
  EXPECT_TRUE(sidecar_running(state));
}

class MetricsTest : public ::testing::Test {
 protected:
  // The folder for process 77 is made here because an ofstream creates a file but not its parent
  // folders.
  MetricsTest() {
    state.settings.proc_root = root.path();
    write_meminfo(100);
    std::filesystem::create_directories(root / "77");
  }
  // Figures are in kB and come back times 1024: 100 gives 102400 bytes. The expected swap figure
  // is (1500 - 1000) * 1024 = 512000.
  void write_meminfo(int available_kb) {
    std::ofstream(root / "meminfo") << "MemTotal: 1000 kB\nMemAvailable: " << available_kb
                                    << " kB\nCommitted_AS: 1500 kB\n";
  }
  // The second field is the resident size in pages; the leading 500, the total size, must not be
  // the one read.
  void write_statm(int pages) { std::ofstream(root / "77" / "statm") << "500 " << pages << " 1 1 0 1 0\n"; }

  testing::TempDir root;
  clock::ManualClock clock;
  SidecarProcessState state;
};

TEST_F(MetricsTest, AReadingIsKeptBelowTwoWholeSecondsAndRenewedAtTwo) {
  const std::uint64_t page = sysinfo::page_size_bytes();
  state.pid = 77;
  write_statm(10);
  const SystemMetrics first = sidecar_system_metrics(state, clock);
  EXPECT_EQ(first, (SystemMetrics{1024000, 102400, 512000, 10 * page}));
  EXPECT_EQ(system_metrics_json(first).dump(),
            R"({"ram_total_bytes":1024000,"ram_available_bytes":102400,"swap_used_bytes":512000,)"
            R"("process_rss_bytes":)" + std::to_string(10 * page) + "}");

  write_meminfo(200);
  write_statm(20);
  state.pid = 0;  // even a stopped child shows through only after the cache
  clock.advance(1500ms);
  EXPECT_EQ(sidecar_system_metrics(state, clock), first);
  clock.advance(499ms);
  EXPECT_EQ(sidecar_system_metrics(state, clock), first);
  // 1500 + 499 + 1 ms is exactly two seconds, so this call reads again: 200 kB gives 204800 bytes,
  // and pid 0 gives no resident figure.
  clock.advance(1ms);
  EXPECT_EQ(sidecar_system_metrics(state, clock), (SystemMetrics{1024000, 204800, 512000, std::nullopt}));
  EXPECT_EQ(system_metrics_json(sidecar_system_metrics(state, clock))["process_rss_bytes"], nullptr);
}

// A missing process folder empties one field; the memory figures are still delivered.
TEST_F(MetricsTest, AProcessThatIsGoneHasNoResidentFigure) {
  state.pid = 78;  // no such folder under the root
  const SystemMetrics metrics = sidecar_system_metrics(state, clock);
  EXPECT_EQ(metrics.process_rss_bytes, std::nullopt);
  EXPECT_EQ(metrics.ram_total_bytes, 1024000u);
}

}  // namespace
}  // namespace palisor::sidecar
