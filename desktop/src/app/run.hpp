// The library entry of the program: builds the configuration, sets up logging, registers the
// state objects and the dispatcher, runs the set-up step and turns the shell's event loop.
#pragma once

namespace palisor {

// Runs the program on the calling (main) thread with main's arguments; answers the process exit code.
int run(int argc, char** argv);

}  // namespace palisor
