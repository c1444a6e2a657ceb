// The raw data export and import of the web front end: a text the page made, written to a file
// the user chose, and such a file read back. Both run on the blocking pool (the file may be on a
// stick or a share that hangs: no window waits for it) and answer a failure as one text.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::exports {

// The largest raw data import file that is read (2 GiB; exactly this size is still read).
inline constexpr std::uint64_t kRawImportMaxBytes = 2'147'483'648ull;

// Why a raw data import file of `size` bytes is not read (empty, or above kRawImportMaxBytes);
// nothing for a size that is read.
std::optional<std::string> raw_import_size_refusal(std::uint64_t size);

// write_raw_data_export and read_raw_data_import for the program's command table. `io` gives the
// file operations and the environment that names the data folder.
std::vector<command::CommandSpec> raw_data_commands(IoPorts io = {});

}  // namespace palisor::exports
