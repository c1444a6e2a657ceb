// Keeping the computer awake: a port that takes a sleep inhibitor lock for as long as the
// returned handle lives. The system one asks logind over the system bus (Inhibit("sleep", …),
// mode "block"); without a system bus or logind the acquisition fails with the bus's text. Any
// thread; one acquisition does not wait on another.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace palisor::power {

// A held inhibitor lock; destroying it releases the lock.
class SleepInhibition {
 public:
  virtual ~SleepInhibition() = default;
};

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Takes the lock with `reason` shown to the user by the system; the failure's text otherwise.
  virtual std::expected<std::unique_ptr<SleepInhibition>, std::string> acquire(std::string_view reason) = 0;
};

// logind's inhibitor lock ("sleep", who "Palisor", mode "block"); the handle keeps the lock's
// descriptor and closes it when destroyed.
std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor();

}  // namespace palisor::power
