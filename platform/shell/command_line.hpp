// The arguments the program was started with, read back from the operating system so that the
// program entry needs to pass nothing. Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace palisor::shell {

// The program's arguments after its own name, in order; empty when they cannot be read.
std::vector<std::string> process_arguments();

}  // namespace palisor::shell
