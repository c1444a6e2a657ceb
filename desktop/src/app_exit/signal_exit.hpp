// The exit a termination signal asks: the same exit as the shell's own request, with the helper's
// grace, the bound and the exit line. A signal whose exit is refused (a recovery-window restore
// runs, or an exit is being coordinated) is not spent: the watch forgets it, and the exit is asked
// again as soon as what refused it has ended (looked at every kRefusalPoll on the runtime's clock,
// whose timers have a thread of their own). received() runs on the signal watch's thread,
// decided() on the main thread, from the shell's exit-requested handler.
#pragma once

#include "app_exit/exit_flags.hpp"
#include "core/app_handle.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace palisor::app_exit {

inline constexpr std::chrono::milliseconds kRefusalPoll{100};

class SignalExit : public std::enable_shared_from_this<SignalExit> {
 public:
  // `forget` takes back the signals received (the watch's forget()).
  static std::shared_ptr<SignalExit> make(const AppHandle& app, std::function<void()> forget,
                                          ExitFlags& flags = process_exit_flags());

  // A termination signal arrived: logs it and asks the shell's exit.
  void received(int number);
  // The shell decided an exit: a refusal while a signal's exit is asked forgets the signal and
  // asks again once nothing refuses; an allowed exit is the signal's.
  void decided(bool allowed);

  SignalExit(const AppHandle& app, std::function<void()> forget, ExitFlags& flags);

 private:
  void look_again();

  AppHandle app_;
  std::function<void()> forget_;
  ExitFlags& flags_;
  std::atomic<bool> asked_{false};    // a signal's exit is asked and not yet allowed
  std::atomic<bool> waiting_{false};  // a look at the refusal is scheduled
};

}  // namespace palisor::app_exit
