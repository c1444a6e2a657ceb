// One reading of the machine's memory and the inference child's resident memory, as the metrics
// command answers it and keeps it for a short while.
#pragma once

#include "platform/clock/clock.hpp"

#include <cstdint>
#include <optional>

namespace palisor::sidecar {

struct SystemMetrics {
  std::uint64_t ram_total_bytes = 0;
  std::uint64_t ram_available_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
  std::optional<std::uint64_t> process_rss_bytes;  // none without a child or when it is gone
  bool operator==(const SystemMetrics&) const = default;
};

struct MetricsReading {
  clock::SteadyTime taken;
  SystemMetrics metrics;
};

}  // namespace palisor::sidecar
