// Removing an installed base model: the inference program is stopped first (so no model file is
// pulled from under it), then the model file, its partial download files and the adapter folders
// of the composites built on it go. The deletion holds the generation permit throughout, so no
// generation runs or begins meanwhile (it waits for a running one holding no thread), and refuses while adapter files are being put in place or
// a download of the model runs (waiting up to a second for a cancelled one's last checkpoint).
#pragma once

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/io_ports.hpp"
#include "models/fetch_state.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::sidecar {

inline constexpr std::string_view kStoppedForRemoval = "Stopped to remove model files";
inline constexpr std::string_view kDownloadInProgress =
    "An AI model download is in progress. Delete this model after it finishes.";
inline constexpr std::string_view kSidecarManagerTarget = "palisor_lib::sidecar_manager";
// A download of the model to delete still runs (or still writes its last checkpoint) after
// kDownloadEndWait, looked at every kDownloadEndPoll of the runtime's clock.
inline constexpr std::string_view kModelDownloadRunning =
    "This model is being downloaded. Cancel its download, or delete the model after the download finishes.";
inline constexpr std::chrono::milliseconds kDownloadEndWait{1000};
inline constexpr std::chrono::milliseconds kDownloadEndPoll{50};

// Announces the stop ("Stopped to remove model files"), takes the child and its channel ends out,
// kills it and waits for its exit up to the settings' bound (5 s; a warning when it passes), then
// removes the pid file. Never fails; starts nothing.
void stop_sidecar_for_model_removal(SidecarProcessState& state, const AppHandle& app);

using DeletionDone = std::function<void(std::expected<void, std::string>)>;

// Deletes the base model `name` with its partial files and the adapter folders of its composites
// (each removed through the opened models folder, following no link); the packs stay. Only what
// a download writes goes: a model file, partial file or checkpoint that is no regular file, and an
// adapter folder holding anything but its adapter files (or a link in its place), are left whole
// with a Warn line; the model file's or an adapter folder's then stops the deletion with "Failed
// to delete model: {}" or "Failed to delete adapter: {}" saying what was found where. The checks
// run on the blocking pool, then the deletion waits for the generation permit in the permit's
// queue holding no thread, and runs on the blocking pool once it has it (jobs labelled `label`).
// `done` is called once, after the permit is given back, on a thread of the blocking pool (with
// "command delete_model was not run: the program is stopping" when the pool refuses the work).
void delete_model_in_turn(std::shared_ptr<SidecarProcessState> state, std::shared_ptr<models::AdapterFetchState> fetch,
                          const AppHandle& app, std::string name, IoPorts io, DeletionDone done,
                          std::string label = {});

// delete_model.
std::vector<command::CommandSpec> model_removal_commands(IoPorts io = {});

}  // namespace palisor::sidecar
