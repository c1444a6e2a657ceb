// The model download as the user sees it: one download at a time under download_lock, the name
// resolved in the catalogue, the chunk count, resume from the checkpoint or a fresh partial
// file, the status events in their fixed order, the check and move into place, and for a
// composite its base, then its adapter file and its prompt pack. Also cancel_download; the
// program's stop cancels a download as it does. A call queued behind the running download holds
// no thread; the download itself runs on the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "http_client/http_client.hpp"
#include "models/download_state.hpp"
#include "models/model_catalogue.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace palisor::models {

// What a download works with: events go through the application handle, files and time through
// the ports, requests through clients built from `client`.
struct DownloadEnv {
  AppHandle app;
  IoPorts io;
  const ModelCatalogue& catalogue;
  http_client::ClientOptions client;  // base_client_builder() with a 20 s connect time-out
};

// The client options of the program's downloads.
http_client::ClientOptions download_client_options();

// max(1, min(cap, total / 5 MiB)) with the cap 4 below 1 GiB, 6 below 3 GiB, else 8.
std::uint64_t chunk_count(std::uint64_t total);

// Whether a model's download changes the readiness of the tuned models.
bool is_ai_relevant_model(const ModelCatalogue& catalogue, std::string_view name);

// Downloads one catalogue entry's single file (a composite's base is one) under the event name.
// `send_complete` false holds back the final "complete" (a composite sends it itself).
std::expected<void, std::string> plan_model_download(const DownloadEnv& env, std::string_view lookup_name,
                                                     std::string_view event_name, DownloadState& state,
                                                     bool send_complete = true);

using DownloadDone = std::function<void(std::expected<void, std::string>)>;

// The command body: queues the call for download_lock and then for the last checkpoint of the
// download before, holding no thread while it waits (a cancel or the program's stop answers a
// queued call "Download cancelled" at once), then on the blocking pool runs the plan (a
// composite's adapter and pack once it holds fetch_lock, for which it waits on no thread either),
// removes the superseded file and refreshes the readiness. `done` gets the answer once, on whichever
// thread; `env`'s catalogue must outlive the call.
void queue_model_download(DownloadEnv env, std::string name, std::shared_ptr<DownloadState> state, DownloadDone done);

// Adds 1 to cancel_epoch and sets cancel_requested, under its lock, and refuses the calls still
// queued.
std::expected<void, std::string> cancel_download(DownloadState& state);

}  // namespace palisor::models
