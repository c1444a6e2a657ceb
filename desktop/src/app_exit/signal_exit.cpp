/*
 * Asks the shell to exit when a termination signal arrives, and asks again after a refusal has
 * ended. asked_ carries the signal from received() to decided(), which starts a chain of timers on
 * refusal.
 */
#include "app_exit/signal_exit.hpp"

#include "app_exit/exit_coordinator.hpp"
#include "core/logging.hpp"
#include "platform/process/termination_signals.hpp"

namespace palisor::app_exit {

std::shared_ptr<SignalExit> SignalExit::make(const AppHandle& app, std::function<void()> forget, ExitFlags& flags) {
  return std::make_shared<SignalExit>(app, std::move(forget), flags);
}

SignalExit::SignalExit(const AppHandle& app, std::function<void()> forget, ExitFlags& flags)
    : app_(app), forget_(std::move(forget)), flags_(flags) {}

void SignalExit::received(int number) {
  logging::info("palisor_lib", "[app] {} received; ending the program", process::termination_signal_name(number));
  // Set before the exit is asked, because decided() ignores decisions while it is false.
  asked_.store(true);
  app_.shell().exit(0);
}

void SignalExit::decided(bool allowed) {
  if (!asked_.load()) return;
  if (allowed) {
    asked_.store(false);
    return;
  }
  if (forget_) forget_();
  // The exchange keeps a second refusal from starting a second chain.
  if (!waiting_.exchange(true)) look_again();
}

void SignalExit::look_again() {
  std::weak_ptr<SignalExit> weak = weak_from_this();
  (void)app_.runtime().clock().call_after(kRefusalPoll, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (exit_refused_now(self->app_, self->flags_)) return self->look_again();
    // Cleared first, so a new refusal can start a new chain.
    self->waiting_.store(false);
    self->app_.shell().exit(0);
  });
}

}  // namespace palisor::app_exit
