// The voice-model download run of download_audio_models (one at a time, cancellable by
// cancel_audio_download and by the program's stop) and the check of its folder argument. A run
// blocks its calling thread (the command runs on the blocking pool); cancel may come from any
// thread.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "http_client/http_client.hpp"
#include "http_client/proxy_discovery.hpp"
#include "http_client/stall_floor.hpp"
#include "voice/audio_download_state.hpp"
#include "voice/voice_model_catalogue.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::voice {

inline constexpr std::string_view kStagingFolder = ".download-staging";

// The run's client: the system proxy and defaults, HTTPS only, 20 s to connect, 60 s without a
// byte, no overall limit, a 512 KiB receive buffer.
http_client::ClientOptions voice_client_options();

struct VoiceDownloadEnv {
  AppHandle app;
  IoPorts io;
  VoiceCatalogue catalogue = voice_model_catalogue();
  http_client::ClientOptions client = voice_client_options();
  http_client::ProxyCache& proxies = http_client::program_proxy_cache();
  std::string_view platform = kVoicePlatform;
  http_client::StallFloor stall = http_client::kStallFloor;
};

// The folder `audioModelsDir` names, resolved (links followed), when it is "palisor-data/
// audio-models" of the program's data folder or below it; else "audioModelsDir must be inside
// palisor-data/audio-models".
std::expected<std::filesystem::path, std::string> resolve_audio_models_dir(std::string_view dir, const IoPorts& io);

// One run: registers its flag (refusing a second run), checks the folder, builds the client,
// selects the platform's models (all, or the given ids in catalogue order), skips installed ones
// and downloads the rest one by one through a fresh staging folder each.
std::expected<void, std::string> download_audio_models(const VoiceDownloadEnv& env, std::string_view models_dir,
                                                       const std::optional<std::vector<std::string>>& model_ids,
                                                       AudioDownloadState& state);

// Sets the running run's flag; nothing without a run.
void cancel_audio_download(AudioDownloadState& state);

}  // namespace palisor::voice
