/*
 * Reads the processor's registers once and judges each floor feature from them. The reading is
 * separate from the judging, so feature_missing gives the same answer for the same registers on
 * any machine. Builds for other processors leave the registers at zero, which makes every floor
 * feature count as missing.
 */
#include "sidecar/cpu_floor.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <vector>

namespace palisor::sidecar {
namespace {

bool bit(std::uint64_t value, unsigned index) { return ((value >> index) & 1u) != 0; }

CpuRegisters read_registers() {
  CpuRegisters registers;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return registers;
  registers.max_leaf = a;
  // A leaf above the reported maximum is not asked for; its field stays 0, which reads as "feature
  // absent".
  if (registers.max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d) != 0) registers.leaf1_ecx = c;
  if (registers.max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) registers.leaf7_ebx = b;
  // XGETBV raises an invalid-opcode fault unless the system has enabled OSXSAVE, which bit 27
  // reports.
  if (bit(registers.leaf1_ecx, 27)) {
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    registers.xcr0 = (static_cast<std::uint64_t>(high) << 32) | low;
  }
#endif
  return registers;
}

}  // namespace

bool feature_missing(const CpuRegisters& r, std::string_view feature) {
  // The system must also save the XMM and YMM registers (XCR0 bits 1 and 2): with xcr0 = 3, bit 2
  // is clear and avx, avx2 and fma are missing even if the processor has them.
  const bool avx_state = bit(r.leaf1_ecx, 26) && bit(r.leaf1_ecx, 27) && bit(r.xcr0, 1) && bit(r.xcr0, 2);
  const bool leaf7 = r.max_leaf >= 7;
  if (feature == "avx") return !(bit(r.leaf1_ecx, 28) && avx_state);
  if (feature == "avx2") return !(leaf7 && bit(r.leaf7_ebx, 5) && avx_state);
  if (feature == "fma") return !(bit(r.leaf1_ecx, 12) && avx_state);
  if (feature == "f16c") return !bit(r.leaf1_ecx, 29);
  if (feature == "bmi2") return !(leaf7 && bit(r.leaf7_ebx, 8));
  return true;
}

const CpuRegisters& cpu_registers() {
  static const CpuRegisters registers = read_registers();
  return registers;
}

bool cpu_feature_missing(std::string_view feature) { return feature_missing(cpu_registers(), feature); }

std::expected<void, std::string> cpu_meets_floor(bool (*missing)(std::string_view)) {
  std::vector<std::string_view> lacking;
  for (std::string_view feature : kFloorFeatures) {
    // Goes on after the first gap so that the log line names them all.
    if (missing(feature)) lacking.push_back(feature);
  }
  if (lacking.empty()) return {};
  logging::warn("palisor_lib::sidecar::cpu_floor", "[sidecar] processor lacks {}; not starting the sidecar",
                fmt::join(lacking, ", "));
  return std::unexpected(std::string(kFloorText));
}

}  // namespace palisor::sidecar
