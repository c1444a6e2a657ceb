// This process's memory in tests: one figure of /proc/self/status, and a run of a function with
// little address space left (RLIMIT_AS lowered for its run alone, so an allocation beyond the room
// fails). Test thread only; the run's lowered limit holds for every thread of the process.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace palisor::testing {

// One figure in bytes: "VmRSS" (resident now), "VmSize" (its address space), …; 0 when the file
// has no such line.
inline std::uint64_t own_status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Runs `run` with `room` bytes of address space beyond what the process holds now, then gives the
// process its own limit back (also when `run` throws).
template <class Run>
void with_address_space_left(std::uint64_t room, Run&& run) {
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &kept), 0);
  const rlimit bound{own_status_bytes("VmSize") + room, kept.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &bound), 0);
  struct GiveBack {
    const rlimit& kept;
    ~GiveBack() { EXPECT_EQ(::setrlimit(RLIMIT_AS, &kept), 0); }
  } give_back{kept};
  run();
}

}  // namespace palisor::testing
