// The figure commands of the web front end: get_figure, save_figure, delete_figure,
// list_figures_by_case_file and list_figures_by_participant. Each runs at once on the
// dispatcher's thread on the database `isDemo` names, holds that connection's lock for its whole
// run and fails with one plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::figures {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> figure_commands();

}  // namespace palisor::figures
