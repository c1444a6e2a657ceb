// The processor feature floor of the child programs: the five x86-64 features the inference
// and voice programs need, detected once per run with CPUID and XGETBV. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace palisor::sidecar {

inline constexpr std::array<std::string_view, 5> kFloorFeatures = {"avx", "avx2", "fma", "f16c", "bmi2"};
inline constexpr std::string_view kFloorText =
    "This computer can't run Palisor's AI features, voice notes, or dictation. Everything else in Palisor works "
    "normally.";

// What the processor reported: leaf 0 EAX, leaf 1 ECX, leaf 7 sub-leaf 0 EBX (0 when leaf 7 is
// beyond the highest leaf), and XCR0 (read only when OSXSAVE is set, else 0).
struct CpuRegisters {
  std::uint32_t max_leaf = 0;
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint64_t xcr0 = 0;
};

// Whether the feature (one of kFloorFeatures) is missing according to these registers.
bool feature_missing(const CpuRegisters& registers, std::string_view feature);

// This processor's registers, read once per run.
const CpuRegisters& cpu_registers();

// Whether this processor lacks the feature.
bool cpu_feature_missing(std::string_view feature);

// Passes when every floor feature is there; otherwise logs "[sidecar] processor lacks {};
// not starting the sidecar" and fails with kFloorText. `missing` decides per feature.
std::expected<void, std::string> cpu_meets_floor(bool (*missing)(std::string_view) = cpu_feature_missing);

}  // namespace palisor::sidecar
