// The passphrase export of one managed snapshot (export_snapshot): a task on a worker, without
// locks, since a managed snapshot is never written once it is in place.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"

#include <stop_token>
#include <string>

namespace palisor::backup {

// The body of export_snapshot: the passphrase (whose argument bytes are overwritten once read),
// the snapshot's name and the destination checked, then the passphrase copy of the snapshot.
// Null or the failure text; a stop asked of `stop` ends the copy.
command::TextOutcome<void> export_snapshot(const IoPorts& io, std::string& file_name, std::string& dest_path,
                                std::string& passphrase, const std::stop_token& stop = {});

}  // namespace palisor::backup
