/*
 * Turns the shared download cells into one progress record and that record into JSON. The ticker's
 * events and the query command use the same JSON function, so both give the front end the same
 * shape.
 */
#include "models/download_progress.hpp"

namespace palisor::models {

OrderedJson download_progress_json(const DownloadProgress& progress) {
  OrderedJson out = OrderedJson::object();
  out["name"] = progress.name;
  out["downloaded_bytes"] = progress.downloaded_bytes;
  out["total_bytes"] = progress.total_bytes;
  out["percent"] = progress.percent;
  out["speed_mbps"] = progress.speed_mbps;
  out["verifying"] = progress.verifying;
  return out;
}

std::optional<DownloadProgress> query_active_download(DownloadState& state) {
  std::string name;
  {
    // The block releases the name's lock before the other cells are read.
    auto active = state.active_name->lock();
    if (!active || !**active) return std::nullopt;
    name = ***active;
  }
  const std::uint64_t total = state.total_bytes->load();
  // A name may be set before the size is known; this also keeps the division below from having a
  // zero divisor. With 50 of 200 bytes, percent is 25.0.
  if (total == 0) return std::nullopt;
  DownloadProgress progress;
  progress.name = std::move(name);
  progress.downloaded_bytes = state.downloaded_bytes->load();
  progress.total_bytes = total;
  progress.percent = static_cast<double>(progress.downloaded_bytes) / static_cast<double>(total) * 100.0;
  progress.speed_mbps = static_cast<double>(state.speed_mbps->load());
  progress.verifying = state.verifying->load();
  return progress;
}

}  // namespace palisor::models
