// The interview commands of the web front end. The record commands run at once on the
// dispatcher's thread; convert_interview_audio runs on the blocking pool and waits for an earlier
// conversion of the same id holding no thread. Every failure is one
// plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::interviews {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> interview_commands();

}  // namespace palisor::interviews
