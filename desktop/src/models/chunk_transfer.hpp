// The transfer of one model file into its partial file: the probe that picks the first source
// answering a one-byte range with 206 and the pinned size, and the chunk tasks that fetch their
// byte ranges in parallel with positioned writes, retries with back-off and cancellation. Runs on
// the runtime's blocking pool; each task is sequential inside.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "http_client/http_client.hpp"
#include "http_client/proxy_discovery.hpp"
#include "http_client/stall_floor.hpp"
#include "models/download_state.hpp"
#include "models/download_ticker.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace palisor::models {

inline constexpr std::string_view kGenericDownloadFailure = "The AI model could not be downloaded. Retry the download.";
// A chunk that gave up because the server kept falling under the stall floor.
inline constexpr std::string_view kStalledDownload =
    "The AI model could not be downloaded because the server stopped sending data. Retry the download.";

// One chunk's place in the file; `end` is inclusive.
struct ChunkSpan {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start + 1; }
  bool operator==(const ChunkSpan&) const = default;
};

// Chunk i of n over total bytes: total / n each, the last one taking the remainder.
ChunkSpan chunk_span(std::uint64_t index, std::uint64_t count, std::uint64_t total);

// The disk-space text for a failure naming a full disk, else the generic download text.
std::string disk_space_message(std::string_view error);

// The first source that answers "bytes=0-0" with 206 and a Content-Range total equal to the
// expected size; else the first proxy failure's text, or the generic text. `proxies` tells whether
// a failed request went through a proxy.
std::expected<std::string, std::string> probe_range_support(
    const http_client::HttpClient& client, const std::vector<std::string>& sources, std::uint64_t expected_size,
    Poisonable<bool>& cancel, clock::Duration deadline, clock::Clock& clock,
    http_client::ProxyCache& proxies = http_client::program_proxy_cache());

struct ChunkJob {
  http_client::HttpClient client;
  std::string url;
  std::filesystem::path part_path;
  std::string name;
  std::vector<std::uint64_t> written;  // per chunk; their number is the chunk count
  std::uint64_t total = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> run_downloaded;
  std::shared_ptr<Poisonable<bool>> cancel;
  clock::Duration request_timeout = std::chrono::seconds(30);
  clock::Duration retry_backoff = std::chrono::seconds(1);
  TickerJob ticker;
  http_client::StallFloor stall = http_client::kStallFloor;  // each attempt's body, from its 206
  // Runs the flush and the last checkpoint of a cancelled or failed transfer after its answer
  // (none: before it). The job it is given keeps what it needs.
  std::function<void(std::function<void()>)> settle_later;
};

// Opens the partial file, starts the ticker and one task per incomplete chunk, joins them in
// start order, then either flushes the file and checkpoints it complete (success), or stops the
// ticker at once, hands the flush and the checkpoint to settle_later and picks the text.
std::expected<void, std::string> run_chunk_tasks(const ChunkJob& job, const IoPorts& io);

}  // namespace palisor::models
