/*
 * Builds the command table for the voice programs: each entry joins a name, a handler and the
 * descriptors that supply the handler's arguments. Handlers check the given paths against the data
 * folder before they pass them on, then leave the work to the sidecar and transcription functions.
 * Preloading answers later through a completion, while the two long-form commands return their
 * result and share one AudioSidecarState, through which a cancel reaches the running child.
 */
#include "voice/commands.hpp"

#include "core/app_identity.hpp"
#include "voice/managed_paths.hpp"
#include "voice/transcription.hpp"
#include "voice/voice_sidecar.hpp"

#include <cstdint>

namespace palisor::voice {

using namespace command;

// The descriptors after each handler stand in the order of its parameters; in a deferred command
// the completion comes first and has no descriptor. A change to one list needs the same change in
// the other.
std::vector<CommandSpec> voice_commands() {
  std::vector<CommandSpec> list;
  // The checks run at once; the preload waits for its turn at the voice program holding no thread
  // and answers from its exchange.
  list.push_back(make_deferred_command(
      "preload_voice_model",
      [](Completion<std::uint64_t> done, std::string model_dir, std::shared_ptr<VoiceSidecarState> state,
         AppHandle& app) {
        auto data_dir = app_identity::app_data_dir();
        // Nothing is returned to the caller here, so each early exit has to answer through the
        // completion first.
        if (!data_dir) return (void)done.answer(std::unexpected(std::move(data_dir.error())));
        if (auto inside = check_model_path("modelDir", model_dir, *data_dir); !inside) {
          return (void)done.answer(std::unexpected(std::move(inside.error())));
        }
        // The deadline is a fixed point in time taken before queueing, so time spent waiting for a
        // turn uses up the same limit as the load.
        const clock::SteadyTime deadline = app.runtime().clock().now_steady() + kPreloadCommandLimit;
        voice_sidecar_invoke(std::move(state), app.runtime_ptr(), std::move(model_dir), deadline,
                             [done](PreloadOutcome loaded) {
                               if (!loaded) return (void)done.answer(std::unexpected(std::move(loaded.error().text)));
                               done.answer(*loaded);
                             });
      },
      PathText{"modelDir"}, State<VoiceSidecarState>{}, App{}));
  list.push_back(make_command(
      "transcribe_audio", Mode::TaskBlocking,
      [](std::string audio_path, std::string model_dir, std::optional<std::string> sortformer_path,
         std::shared_ptr<AudioSidecarState> state, AppHandle& app) -> TextOutcome<void> {
        auto data_dir = app_identity::app_data_dir();
        if (!data_dir) return error_text(std::move(data_dir.error()));
        // Paths are checked in the order audio, model, sortformer, and the first refusal is the
        // one reported. No child is involved until all have passed.
        if (auto inside = check_audio_path(audio_path, *data_dir); !inside) return error_text(std::move(inside.error()));
        if (auto inside = check_model_path("modelDir", model_dir, *data_dir); !inside) {
          return error_text(std::move(inside.error()));
        }
        // An absent path is valid and is passed on as absent; only a given one is checked.
        if (sortformer_path) {
          if (auto inside = check_model_path("sortformerPath", *sortformer_path, *data_dir); !inside) {
            return error_text(std::move(inside.error()));
          }
        }
        auto run = transcribe_audio(app, *state,
                                    TranscriptionRequest{std::move(audio_path), std::move(model_dir),
                                                         std::move(sortformer_path)});
        if (!run) return error_text(std::move(run.error()));
        return {};
      },
      PathText{"audioPath"}, PathText{"modelDir"}, OptionalPathText{"sortformerPath"}, State<AudioSidecarState>{},
      App{}));
  list.push_back(make_command(
      "cancel_transcription", Mode::TaskBlocking,
      [](std::shared_ptr<AudioSidecarState> state, AppHandle& app) -> SureOutcome<void> {
        // Has no error to report, so the command succeeds whether or not a transcription was
        // running.
        cancel_transcription(*state, app.runtime().clock());
        return {};
      },
      State<AudioSidecarState>{}, App{}));
  return list;
}

}  // namespace palisor::voice
