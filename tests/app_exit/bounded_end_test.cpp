// The bounded end runs its last step (the removal of what a cut job leaves in the user's folders)
// before the process ends with the end's code; its guard ends a process whose main thread is still
// busy at the bound and names the jobs that still run, after what the main thread's end would have
// done first (bounded like the last step).
#include "app_exit/bounded_end.hpp"
#include "core/logging.hpp"
#include "platform/clock/clock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// Writes each record's message on standard error, where the death test reads it.
class MessagesOnStandardError final : public logging::Sink {
 public:
  void write(const logging::Record& record) override { std::fprintf(stderr, "%s\n", record.message.c_str()); }
};

// What the guard does before its end: says so, or hangs as a note written to a disk that stopped.
enum class BeforeEnd { Says, Hangs };

[[noreturn]] void hold_the_main_thread_past_the_bound(BeforeEnd before) {
  logging::install(std::make_shared<MessagesOnStandardError>(), logging::Filter{logging::Level::Trace, {}});
  EndGuard guard(clock::system_clock(), nullptr);
  guard.name_running_jobs([] { return std::vector<std::string>{"command backup_database of window main"}; });
  guard.before_forced_end([before](const EndChoice& end) {
    if (before == BeforeEnd::Hangs) {
      for (;;) ::pause();
    }
    std::fprintf(stderr, "before the end with code %d\n", end.code);
  });
  guard.choose(EndChoice{5, false});
  guard.arm();
  for (;;) ::pause();  // as a main thread blocked in a job's close
}

TEST(BoundedEndTest, TheGuardEndsABusyMainThreadAtItsBoundAndNamesWhatStillRuns) {
  const std::string record =
      "the program ends at its bound of 4300 ms with its main thread still busy; one job still running: "
      "command backup_database of window main";
  // What the main thread's end would have done first comes first, with the end taken.
  EXPECT_EXIT(hold_the_main_thread_past_the_bound(BeforeEnd::Says), ::testing::ExitedWithCode(5),
              "before the end with code 5\n\\[app\\] " + record);
  // And holds the end no longer than its bound.
  EXPECT_EXIT(hold_the_main_thread_past_the_bound(BeforeEnd::Hangs), ::testing::ExitedWithCode(5), record);
}

}  // namespace
}  // namespace palisor::app_exit
