// The passphrase export of one managed snapshot (export_snapshot): a task on a worker, without
// locks, since a managed snapshot is never written once it is in place.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"

#include <string>

namespace palisor::backup {

// The body of export_snapshot: the passphrase (whose argument bytes are overwritten once read),
// the snapshot's name and the destination checked, then the passphrase copy of the snapshot.
// Null or the failure text.
command::TextOutcome<void> export_snapshot(const IoPorts& io, std::string& file_name, std::string& dest_path,
                                std::string& passphrase);

}  // namespace palisor::backup
