// The database commands of the web front end that move no records: the schema version of either
// database and the database statistics. Each runs at once on the dispatcher's thread and answers a
// failure as one text (never a DbCommandError).
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"

#include <vector>

namespace palisor::db {

// get_db_schema_version and get_db_stats for the program's command table. `io` gives the file
// operations that read the database file's size.
std::vector<command::CommandSpec> data_commands(IoPorts io = {});

}  // namespace palisor::db
