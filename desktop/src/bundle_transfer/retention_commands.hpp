// The landed-bundle retention commands of the web front end: companion_list_landed_bundles (and
// on the way the removal of bundles discarded earlier), companion_delete_landed_bundle and
// companion_discard_retained_bundle. All run at once on the main thread; the list and the discard
// hold the main and then the demonstration connection for their whole run.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::bundle_transfer {

std::vector<command::CommandSpec> retention_commands();

}  // namespace palisor::bundle_transfer
