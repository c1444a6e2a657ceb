/*
 * Numbers each exit request forwarded to the page and quits through the shell when the timer finds
 * that number still unacknowledged. The two counters in ExitFlags link forwarding, acknowledgement
 * and timer.
 */
#include "app_exit/exit_requests.hpp"

#include "core/logging.hpp"
#include "db/state.hpp"

namespace palisor::app_exit {

void forward_exit_request(const AppHandle& app, ExitFlags& flags) {
  if (!app.state().has<db::DbState>()) {
    app.shell().exit(0);
    return;
  }
  // fetch_add returns the old value: a counter at 4 gives request 5, which an acknowledged value
  // of 5 or more answers.
  const std::uint64_t sequence = flags.exit_request_counter.fetch_add(1) + 1;
  if (auto sent = app.emit(std::string(kExitRequestedEvent), OrderedJson(nullptr)); !sent) {
    logging::error(kLogTarget, "failed to forward app exit request: {}", sent.error());
  }
  exit_watchdog(app, sequence, flags);
}

void exit_watchdog(const AppHandle& app, std::uint64_t sequence, ExitFlags& flags) {
  // On the clock's own timer thread, not the runtime's worker pool: full pools do not hold it.
  (void)app.runtime().clock().call_after(kExitWatchdogDelay, [app, sequence, &flags] {
    if (flags.acknowledged_exit_request.load() >= sequence) return;
    logging::warn(kLogTarget, "[app_exit] the window did not answer the exit request; quitting");
    app.shell().exit(0);
  });
}

void ack_exit_request(ExitFlags& flags) {
  const std::uint64_t latest = flags.exit_request_counter.load();
  std::uint64_t seen = flags.acknowledged_exit_request.load();
  // A failed exchange reloads seen, so the value is never lowered.
  while (seen < latest && !flags.acknowledged_exit_request.compare_exchange_weak(seen, latest)) {
  }
}

}  // namespace palisor::app_exit
