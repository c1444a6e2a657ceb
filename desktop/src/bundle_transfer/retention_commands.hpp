// The landed-bundle retention commands of the web front end: companion_list_landed_bundles (and
// on the way the removal of bundles discarded earlier), companion_delete_landed_bundle,
// companion_discard_retained_bundle and companion_export_retained_bundle (the decrypted members
// the landed manifest names, written into "PalisorBundle-" and the token's first 8 characters
// inside an existing absolute folder; one unreadable member writes nothing; answers the export
// folder's path). The export, which writes into a folder the user chose, runs on the blocking
// pool and takes no lock; the others run at once on the main thread, the list and the discard
// holding the main and then the demonstration connection for their whole run, the delete no lock.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::bundle_transfer {

std::vector<command::CommandSpec> retention_commands();

}  // namespace palisor::bundle_transfer
