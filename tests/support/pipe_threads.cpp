/*
 * Turns the bounded wait for the children's pipe threads into a non-fatal expectation, so the
 * calling test continues after a failure.
 */
#include "pipe_threads.hpp"

#include "child_io/child_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace palisor::testing {

void expect_pipe_threads_ended() {
  EXPECT_TRUE(child_io::wait_for_child_threads(std::chrono::minutes(1)))
      << child_io::running_child_threads() << " threads of children's pipes still run";
}

}  // namespace palisor::testing
