// Facts about the machine the program runs on and was built for: the running kernel's name and
// the processor architecture of this build. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palisor::sysinfo {

// The running kernel's system name in lower case ("linux"), from uname; nothing when it fails.
std::optional<std::string> kernel_name();

// The processor architecture this program was compiled for: "x86_64", "aarch64", "x86", "arm",
// "riscv64", or "unknown" for any other target.
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace palisor::sysinfo
