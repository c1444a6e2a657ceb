// The launch gate's commands of the web front end: check_app_relocatable, record_pending_update,
// request_copy_on_restart and take_relocation_note. They run at once on the dispatcher's thread,
// one at a time, which keeps the read-modify-write cycles of the relocation state apart; failures
// answer one text.
#pragma once

#include "core/command.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

#include <vector>

namespace palisor::launch_gate {

// What the commands touch: the file operations and the environment that names the data folder.
struct LaunchGateIo {
  fs::FsOps& fs = fs::real_fs();
  fs::EnvLookup env = fs::process_environment();
};

// The four commands for the program's command table.
std::vector<command::CommandSpec> launch_gate_commands(LaunchGateIo io = {});

}  // namespace palisor::launch_gate
