// The released prompt packs of the adapter registry as serving requests use them: the adapter
// scope of a task, the check that a pack holds a task's entries, the read of a stored pack (a
// pack with bad content is removed so it can be downloaded again), the choice of a pack for a
// lease without an adapter, and the two checks that bind the prompt commands to a lease.
// Any thread; reads the registry lists and the pack files, writes nothing but removals.
#pragma once

#include "core/io_ports.hpp"
#include "models/adapter_def.hpp"
#include "policy_pack/policy_pack_def.hpp"
#include "prompt_library/policy_pack.hpp"
#include "serving_request/serving_requests.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

using SharedPack = std::shared_ptr<const prompt_library::PolicyPack>;

inline constexpr std::uint64_t kMaxStoredPackBytes = 2147483648;  // 2 GiB
inline constexpr std::string_view kServingTarget = "palisor_lib::serving_request";

// "fba", "narrative" or "editor" for the nine tasks that have one; none for every other task.
std::optional<std::string_view> task_scope(std::string_view task);

// Whether the registry serves the task's scope: an adapter of that scope, or a "unified" one.
bool scope_served(std::string_view scope, const std::vector<models::AdapterDef>& adapters);

// The entries the task needs are all in the pack, else the missing-entry text.
std::expected<void, std::string> check_pack_for_task(std::string_view task, const prompt_library::PolicyPack& pack);

// The stored pack of a definition (its installed file), none when no file is there, or the
// failure text. A file above `max_bytes`, one whose bytes are not UTF-8, one that is no valid
// pack, and one made for another adapter are removed.
std::expected<std::optional<prompt_library::PolicyPack>, std::string> read_released_pack(
    const policy_pack::PolicyPackDef& definition, const IoPorts& io = {},
    std::uint64_t max_bytes = kMaxStoredPackBytes);

// Highest artifact_version first; equal versions keep their order.
std::vector<policy_pack::PolicyPackDef> sort_packs_by_version(std::vector<policy_pack::PolicyPackDef> packs);

// The first stored pack (by version) made for an adapter of the registry that serves the task;
// each unreadable or unusable one is logged as a "[serving]" warning and passed over.
SharedPack select_released_pack(std::string_view task, const std::vector<models::AdapterDef>& adapters,
                                const std::vector<policy_pack::PolicyPackDef>& packs, const IoPorts& io = {});

// The pack a prompt command for `task` must use: with a lease id, the lease's pack (null when it
// has none) or "AI serving request expired or was released" / "AI serving request task
// mismatch: expected {task}"; without one, null, or "A serving request is required for this
// released task" when the registry serves the task's scope.
std::expected<SharedPack, std::string> require_serving_task(ServingRequests& requests,
                                                            const std::optional<std::string>& id,
                                                            std::string_view task,
                                                            const std::vector<models::AdapterDef>& adapters);
// The same over the program's registry.
std::expected<SharedPack, std::string> require_serving_task(ServingRequests& requests,
                                                            const std::optional<std::string>& id,
                                                            std::string_view task);

// The two registry lists the prompt commands consult; views into a registry that outlives them.
struct PackRegistry {
  const std::vector<models::AdapterDef>& adapters;
  const std::vector<policy_pack::PolicyPackDef>& packs;
};
// The lists of the program's registry.
PackRegistry program_pack_registry();

// "A serving request is required to resolve a released prompt pack" when the registry lists a
// pack or an adapter.
std::expected<void, std::string> require_serving_request_for_pack(
    const std::vector<models::AdapterDef>& adapters, const std::vector<policy_pack::PolicyPackDef>& packs);
std::expected<void, std::string> require_serving_request_for_pack();

}  // namespace palisor
