// The end of the threads that serve children's pipes (child_io/child_thread), for the worlds of
// tests: those threads outlive the supervisor that ended their children (a killed helper's stdout
// reader still handles what its pipe held), and they use the world's clock and state.
#pragma once

namespace palisor::testing {

// Waits until no such thread runs, so the world they use may go; a minute at most, then fails the
// test, naming how many still run.
void expect_pipe_threads_ended();

}  // namespace palisor::testing
