// The bounded end runs its last step (the removal of what a cut job leaves in the user's folders)
// before the process ends with the end's code.
#include "app_exit/bounded_end.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace palisor::app_exit {
namespace {

void say_the_last_step_ran() { std::fputs("the last step ran\n", stderr); }

[[noreturn]] void end_with(int code) {
  set_last_step(&say_the_last_step_ran);
  std::fputs("ending\n", stderr);
  end_now(EndChoice{code, false}, nullptr);
}

TEST(BoundedEndTest, TheLastStepRunsBeforeTheProcessEndsWithItsCode) {
  EXPECT_EXIT(end_with(7), ::testing::ExitedWithCode(7), "^ending\nthe last step ran\n$");
}

}  // namespace
}  // namespace palisor::app_exit
