// A call that may hang (a clean-up that must not wait on a destination a test holds), run on a
// thread of its own and waited for with a bound, so that a regression fails in seconds with words
// instead of holding the test until its timeout. The thread of a call that hangs is left running:
// for forked children that end right after, and for calls a test can let go of. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace palisor::testing {

// Whether `call` ended within `bound`; when it did not, it goes on on its own thread.
inline bool ends_within(std::chrono::milliseconds bound, std::function<void()> call) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([ended, call = std::move(call)] {
    call();
    ended->set_value();
  }).detach();
  return done.wait_for(bound) == std::future_status::ready;
}

}  // namespace palisor::testing
