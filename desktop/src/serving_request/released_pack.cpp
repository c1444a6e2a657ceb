/*
 * Reads and checks the released prompt packs installed on disk, and decides when work must carry a
 * serving lease. read_released_pack judges one file and separates three results: a pack, none
 * installed, and a failure text. select_released_pack runs it over the registry's definitions
 * until one pack suits the task. On the consuming side, require_serving_task hands out the pack
 * held by a lease, or refuses a call without a lease when the task has an adapter that serves it.
 */
#include "serving_request/released_pack.hpp"

#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "models/model_catalogue.hpp"
#include "models/models_folder.hpp"
#include "platform/fs/read_open_file.hpp"
#include "platform/text/utf8.hpp"
#include "prompt_library/prompt_sets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

namespace palisor {
namespace {

// Tasks listed here can be served by an adapter of the paired scope; any other task has no scope
// and takes the plain path. The array size must match the list: a larger one would leave empty
// pairs, and an empty task name would then match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTaskScopes = {{
    {"event_atom", "fba"},
    {"session_paragraph", "fba"},
    {"hypothesis", "fba"},
    {"summary_narrative", "narrative"},
    {"claim_extraction", "narrative"},
    {"editor_continue", "editor"},
    {"editor_shorten", "editor"},
    {"editor_improve", "editor"},
    {"editor_transition", "editor"},
}};

constexpr std::string_view kPackLogTarget = "palisor_lib::serving_request";

std::string corrupt_text(std::string_view detail) {
  return fmt::format("The AI prompt pack was corrupt and has been removed; retry to re-download ({})", detail);
}

}  // namespace

std::optional<std::string_view> task_scope(std::string_view task) {
  for (const auto& [name, scope] : kTaskScopes) {
    if (name == task) return scope;
  }
  return std::nullopt;
}

// A "unified" adapter counts for every scope. For "editor", a registry holding just a "narrative"
// adapter gives false, and adding a "unified" one gives true.
bool scope_served(std::string_view scope, const std::vector<models::AdapterDef>& adapters) {
  return std::any_of(adapters.begin(), adapters.end(),
                     [&](const models::AdapterDef& a) { return a.scope == scope || a.scope == "unified"; });
}

std::expected<void, std::string> check_pack_for_task(std::string_view task, const prompt_library::PolicyPack& pack) {
  return prompt_library::check_pack_for_purpose(pack, task);
}

// Failures fall into two groups. Trouble with reaching the file leaves it in place, while content
// that is too large, not UTF-8, unparsable or meant for another adapter removes it so that a new
// download can take its name.
std::expected<std::optional<prompt_library::PolicyPack>, std::string> read_released_pack(
    const policy_pack::PolicyPackDef& definition, const IoPorts& io, std::uint64_t max_bytes) {
  auto path = models::installed_pack_path(definition, io);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only the pack file itself goes, through its folder; a failed removal changes no answer.
  auto remove = [&] { (void)owned_folder::remove_own_file(io.fs, *path, kPackLogTarget); };

  // The pack is judged as it was opened, without following a link, and read through that opening,
  // so nothing put at its name after the look is read in its place.
  auto file = io.fs.open(*path, fs::OpenOptions{.read = true, .write = false, .create = false, .follow_links = false,
                                                .non_blocking = true});
  // No file at the path means the pack is not installed, which is an empty success and not a
  // failure.
  if (!file && file.error().error_number() == ENOENT) return std::nullopt;
  // If the open failed for another reason, the name itself is examined without following links. A
  // symbolic link, which this open refuses, is then reported below as something other than a
  // regular file.
  auto metadata = file ? io.fs.file_metadata(*file) : io.fs.link_metadata(*path);
  if (!metadata) {
    // The file can vanish between the failed open and this look, which counts as not installed as
    // well.
    if (metadata.error().error_number() == ENOENT) return std::nullopt;
    return std::unexpected(
        fmt::format("Could not read the AI prompt pack ({})", fmt::format("stat local blob: {}", metadata.error().message)));
  }
  // What stands at the pack's name in place of the file a download writes is neither read nor removed.
  if (metadata->type != fs::FileType::Regular) {
    return std::unexpected(fmt::format("Could not read the AI prompt pack ({})",
                                       owned_folder::leave_not_own_file(*path, *metadata, kPackLogTarget)));
  }
  // The limit itself is allowed: with a maximum of 1000, a file of 1000 bytes goes on and one of
  // 1001 is removed. The check needs the metadata alone, so it also applies to a file that would
  // not open.
  if (metadata->size > max_bytes) {
    remove();
    return std::unexpected(corrupt_text(fmt::format("local blob {} bytes exceeds max {}", metadata->size, max_bytes)));
  }
  // A regular file that would not open is not read.
  if (!file) {
    return std::unexpected(
        fmt::format("Could not read the AI prompt pack ({})", fmt::format("read local blob: {}", file.error().message)));
  }
  // The same limit bounds the read, should the file grow after the look.
  auto bytes = fs::read_open_file(io.fs, *file, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    max_bytes, std::numeric_limits<std::size_t>::max())));
  // A read error says nothing about the content, so the file stays for a later attempt.
  if (!bytes) {
    return std::unexpected(
        fmt::format("Could not read the AI prompt pack ({})", fmt::format("read local blob: {}", bytes.error().message)));
  }
  if (!utf8::is_valid(*bytes)) {
    remove();
    return std::unexpected(corrupt_text("local blob is not valid UTF-8"));
  }
  auto pack = prompt_library::parse_policy_pack(*bytes);
  if (!pack) {
    remove();
    return std::unexpected(fmt::format(
        "The AI prompt pack was unreadable and has been removed; retry to re-download ({})", pack.error()));
  }
  // A pack can parse well and still belong to another adapter than the one its definition names.
  // Using it would pair the adapter with foreign prompts.
  if (pack->compatible_adapter != definition.compatible_adapter) {
    remove();
    return std::unexpected(fmt::format("The AI prompt pack targeted {} but this build expects {}; removed, retry to re-download",
                                       pack->compatible_adapter, definition.compatible_adapter));
  }
  return std::optional<prompt_library::PolicyPack>(std::move(*pack));
}

// Takes the list by value, so the caller's order is untouched. Equal versions keep their relative
// order.
std::vector<policy_pack::PolicyPackDef> sort_packs_by_version(std::vector<policy_pack::PolicyPackDef> packs) {
  std::stable_sort(packs.begin(), packs.end(), [](const auto& a, const auto& b) {
    return a.artifact_version > b.artifact_version;
  });
  return packs;
}

// Returns the first usable pack by descending version, or null when there is none. With versions
// 1, 3 and 2, where 3 cannot be read and 2 fails the task check, version 1 is returned.
SharedPack select_released_pack(std::string_view task, const std::vector<models::AdapterDef>& adapters,
                                const std::vector<policy_pack::PolicyPackDef>& packs, const IoPorts& io) {
  std::vector<policy_pack::PolicyPackDef> kept;
  for (const auto& pack : packs) {
    // A definition whose adapter is not in the registry is dropped before its file is touched.
    if (models::find_adapter_in(adapters, pack.compatible_adapter) != nullptr) kept.push_back(pack);
  }
  for (const auto& definition : sort_packs_by_version(std::move(kept))) {
    auto read = read_released_pack(definition, io);
    if (!read) {
      logging::warn(kServingTarget, "[serving] pack {} could not be read: {}", definition.name, read.error());
      continue;
    }
    // A pack that is not installed is skipped without a log line, unlike one that fails to read or
    // to suit the task.
    if (!*read) continue;
    // Unsuitable for this task does not mean damaged, so the file stays on disk and can still
    // serve other tasks.
    if (auto usable = check_pack_for_task(task, **read); !usable) {
      logging::warn(kServingTarget, "[serving] pack {} unusable: {}", definition.name, usable.error());
      continue;
    }
    return std::make_shared<const prompt_library::PolicyPack>(std::move(**read));
  }
  return nullptr;
}

// A null pack in a successful result means that no released pack applies. It comes from a plain
// lease stored without one, or from a call that needs no lease.
std::expected<SharedPack, std::string> require_serving_task(ServingRequests& requests,
                                                            const std::optional<std::string>& id,
                                                            std::string_view task,
                                                            const std::vector<models::AdapterDef>& adapters) {
  if (id) {
    auto lease = serving_lease_released(requests, *id);
    if (!lease) return std::unexpected(std::move(lease.error()));
    // A lease is bound to the task it was opened for, so its id cannot be used to obtain the pack
    // for another task.
    if ((*lease)->task != task) return std::unexpected(fmt::format("AI serving request task mismatch: expected {}", task));
    return (*lease)->pack;
  }
  // Without an id, the call is refused if the task has a scope and some adapter covers it. A task
  // outside the table, or one whose scope no adapter covers, goes on with a null pack.
  if (auto scope = task_scope(task); scope && scope_served(*scope, adapters)) {
    return std::unexpected(std::string("A serving request is required for this released task"));
  }
  return SharedPack{};
}

std::expected<SharedPack, std::string> require_serving_task(ServingRequests& requests,
                                                            const std::optional<std::string>& id,
                                                            std::string_view task) {
  return require_serving_task(requests, id, task, models::program_catalogue().registry().adapters);
}

PackRegistry program_pack_registry() {
  const auto& registry = models::program_catalogue().registry();
  return {registry.adapters, registry.policy_packs};
}

// Stricter than require_serving_task, as no task is known here: a single adapter or pack in the
// registry, whatever its scope, is enough to demand a serving request.
std::expected<void, std::string> require_serving_request_for_pack(
    const std::vector<models::AdapterDef>& adapters, const std::vector<policy_pack::PolicyPackDef>& packs) {
  if (!adapters.empty() || !packs.empty()) {
    return std::unexpected(std::string("A serving request is required to resolve a released prompt pack"));
  }
  return {};
}

std::expected<void, std::string> require_serving_request_for_pack() {
  const auto& registry = models::program_catalogue().registry();
  return require_serving_request_for_pack(registry.adapters, registry.policy_packs);
}

}  // namespace palisor
