// The download of one voice model into its staging folder and then into place: per file a
// source that answers a one-byte range with the pinned size (primary, then mirror), the streamed
// GET hashed as it is written, the size and digest checks, the flush to disk, and
// "audio-model://progress" after every written chunk; then the publish step. Every wait is cut
// into quarter-second slices that look at the cancel flag and the stall floor. Blocks the calling
// thread; one call at a time per staging folder.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "core/poisonable.hpp"
#include "http_client/http_client.hpp"
#include "http_client/proxy_discovery.hpp"
#include "http_client/stall_floor.hpp"
#include "voice/voice_model_catalogue.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kVoiceProgressEvent = "audio-model://progress";
inline constexpr std::string_view kNotDownloaded = "The transcription model could not be downloaded. Retry the download.";
inline constexpr std::string_view kNotVerified = "The transcription model download could not be verified. Retry the download.";
inline constexpr std::string_view kStoppedSending =
    "The transcription model could not be downloaded because the server stopped sending data. Retry the download.";

// What one model's download works with; the caller owns the staging folder, the flag and the client.
struct VoiceTransfer {
  std::filesystem::path models_dir;  // resolved
  const VoiceModelSpec& entry;
  std::filesystem::path staging;     // models_dir/.download-staging/<id>, empty and existing
  std::uint64_t completed = 0;       // bytes of the run's models finished before this one
  std::uint64_t total = 0;           // bytes of the whole run
  Poisonable<bool>& cancel;          // the run's cancel flag
  const http_client::HttpClient& client;
  const AppHandle& app;
  IoPorts io;
  http_client::ProxyCache& proxies = http_client::program_proxy_cache();
  // The floor of each file's transfer, from its request on (headers included).
  http_client::StallFloor stall = http_client::kStallFloor;
};

// The progress payload {"file","downloaded_bytes","total_bytes","percent","speed_mbps"}: percent
// is 100 when total is 0, speed is the file's bytes per second in MiB (0 before time passed).
OrderedJson voice_progress_json(std::string_view file, std::uint64_t downloaded, std::uint64_t total,
                                std::uint64_t file_bytes, double seconds);

// Downloads, checks and publishes every file of the entry; the failure is the user's text.
std::expected<void, std::string> download_voice_model(const VoiceTransfer& job);

}  // namespace palisor::voice
