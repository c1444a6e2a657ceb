// The outside world of the snapshot code: the shared I/O ports and helpers of core/io_ports.hpp
// under the names the snapshot code uses.
#pragma once

#include "core/io_ports.hpp"

namespace palisor::snapshots {

// The file operations, the clock and the environment lookup one snapshot operation uses.
using SnapshotIo = IoPorts;

using palisor::next_process_counter;
using palisor::now_unix_secs;
using palisor::os_error_text;
using palisor::process_id_text;
using palisor::temp_sibling_name;
using palisor::write_stderr_line;

}  // namespace palisor::snapshots
