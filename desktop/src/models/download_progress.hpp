// DownloadProgress: the progress record of a model download ("download-progress" payload and
// the answer of query_active_download), and the reading of it from DownloadState. Any thread.
#pragma once

#include "core/json.hpp"
#include "models/download_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace palisor::models {

struct DownloadProgress {
  std::string name;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0.0;     // downloaded_bytes / total_bytes × 100; 0 when total_bytes is 0
  double speed_mbps = 0.0;  // mebibytes per second
  bool verifying = false;
  bool operator==(const DownloadProgress&) const = default;
};

// {"name","downloaded_bytes","total_bytes","percent","speed_mbps","verifying"} in this order.
OrderedJson download_progress_json(const DownloadProgress& progress);

// The last download's record: none while no name is set (or its lock is poisoned) or its total
// is 0. The cells are read one by one.
std::optional<DownloadProgress> query_active_download(DownloadState& state);

}  // namespace palisor::models
