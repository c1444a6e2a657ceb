// The single-stream download of one artefact (an adapter file, a prompt pack) into a temporary
// file beside its final name, with "download-progress" at most every 500 ms, a 30-second limit
// on silence and the stall floor, cancellation, the SHA-256 check and the rename into place. Both
// names live in a folder the caller holds open, and every step goes through it, so no link is
// followed on the way. A download that fails after creating its temporary file removes it.
// Blocks its calling thread.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "http_client/http_client.hpp"
#include "http_client/stall_floor.hpp"
#include "models/download_state.hpp"

#include <atomic>
#include <expected>
#include <optional>
#include <string>

namespace palisor::models {

struct ArtifactDownload {
  std::string url;
  fs::File& folder;                  // the open folder that takes the file
  std::string temp_name;             // in `folder`: created or truncated; never a followed link
  std::string final_name;            // in `folder`
  std::string name;                  // carried in every progress event
  std::uint64_t expected_bytes = 0;  // the pinned size: a longer body is refused
  std::optional<std::string> expected_sha256;
  http_client::StallFloor stall = http_client::kStallFloor;
};

struct ArtifactCells {
  Poisonable<bool>& cancel;
  std::atomic<std::uint64_t>& downloaded;
  AtomicF32& speed;
};

std::expected<void, std::string> download_with_progress(const http_client::HttpClient& client,
                                                        const ArtifactDownload& download, const AppHandle& app,
                                                        ArtifactCells cells, const IoPorts& io);

}  // namespace palisor::models
