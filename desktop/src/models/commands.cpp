/*
 * Exposes the model functions to the web front end as named commands and adds up the bytes a
 * model's checkpoint records. model_commands pairs each name and run mode with a lambda, followed
 * by the values that lambda takes as arguments, listed in parameter order. Failures travel as
 * text, while the two commands that return a SureOutcome have no error path. The download, query
 * and cancel commands work on the same DownloadState, so a cancel reaches the download that
 * another call started.
 */
#include "models/commands.hpp"

#include "core/app_handle.hpp"
#include "models/ai_generation_status.hpp"
#include "models/download_progress.hpp"
#include "models/model_download.hpp"
#include "models/model_list.hpp"
#include "models/models_folder.hpp"
#include "models/part_manifest.hpp"

#include <fmt/format.h>

#include <numeric>

namespace palisor::models {

using namespace command;

// Reads the checkpoint instead of the live cells, so during a transfer the result can trail what
// query_active_download reports. It also works when no download is running.
std::expected<std::uint64_t, std::string> check_download_progress(const ModelCatalogue& catalogue, std::string_view name,
                                                                  const IoPorts& io) {
  auto entry = catalogue.find(name);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", name));
  if (!entry->gguf_file) return 0;
  auto folder = ensure_models_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::filesystem::path checkpoint = *folder / *entry->gguf_file;
  // Only the last extension is replaced: model.q4.gguf becomes model.q4.gguf.part.json. A name
  // with another ending would lose that ending.
  checkpoint.replace_extension("gguf.part.json");
  auto manifest = read_part_manifest(checkpoint, io.fs);
  if (!manifest) return 0;
  // Counts from a checkpoint a damaged file could make wrap; the sum saturates instead.
  std::uint64_t sum = 0;
  // The room left is tested before adding, because unsigned addition would wrap silently. With sum
  // at UINT64_MAX - 5 and written at 10, 10 > 5 holds and the sum becomes UINT64_MAX, where later
  // counts leave it.
  for (std::uint64_t written : manifest->written) sum = written > UINT64_MAX - sum ? UINT64_MAX : sum + written;
  return sum;
}

// Lambdas that need io capture their own copy, since they run long after this function's parameter
// is gone.
std::vector<CommandSpec> model_commands(IoPorts io) {
  std::vector<CommandSpec> list;
  list.push_back(make_command("list_models", Mode::Task, [io]() -> command::TextOutcome<OrderedJson> {
    auto models = list_models(program_catalogue(), io);
    if (!models) return error_text(std::move(models.error()));
    return std::move(*models);
  }));
  list.push_back(make_command(
      "get_ai_generation_status", Mode::Task,
      [io](AppHandle& app) -> command::SureOutcome<command::One<AiGenerationStatus>> { return ai_generation_status_json(compute_ai_generation_status(app, io)); },
      App{}));
  list.push_back(make_command(
      "check_download_progress", Mode::TaskBlocking,
      [io](std::string name) -> command::TextOutcome<std::uint64_t> {
        auto bytes = check_download_progress(program_catalogue(), name, io);
        if (!bytes) return error_text(std::move(bytes.error()));
        return *bytes;
      },
      Text{"name"}));
  list.push_back(make_command(
      "query_active_download", Mode::AtOnce,
      [](std::shared_ptr<DownloadState> state) -> command::SureOutcome<std::optional<command::One<DownloadProgress>>> {
        auto progress = query_active_download(*state);
        // Having no download to report is an empty answer here, not an error.
        if (!progress) return std::nullopt;
        return download_progress_json(*progress);
      },
      State<DownloadState>{}));
  // Queued behind the running download on no thread; run on the blocking pool once admitted.
  list.push_back(make_deferred_command(
      "download_model",
      [io](Completion<void> done, std::string name, std::shared_ptr<DownloadState> state, AppHandle& app) {
        // The command is answered when the callback runs, not when this lambda returns, so the
        // callback holds its own copy of done. Success and error text both go through it.
        queue_model_download(DownloadEnv{app, io, program_catalogue(), download_client_options()}, std::move(name),
                             std::move(state),
                             [done](std::expected<void, std::string> outcome) { done.answer(std::move(outcome)); });
      },
      Text{"name"}, State<DownloadState>{}, App{}));
  list.push_back(make_command(
      "cancel_download", Mode::Task,
      [](std::shared_ptr<DownloadState> state) -> command::TextOutcome<void> {
        auto cancelled = cancel_download(*state);
        if (!cancelled) return error_text(std::move(cancelled.error()));
        return {};
      },
      State<DownloadState>{}));
  return list;
}

}  // namespace palisor::models
