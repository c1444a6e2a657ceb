// The helper's discovery session with bluetoothd. bluetoothd keeps one discovery client per bus
// connection: while that client is on its list (discovering, or its StopDiscovery held until the
// controller has stopped scanning) a StartDiscovery of the same client is answered InProgress, and
// a new owner of org.bluez (bluetoothd restarted) or the adapter powering off forgets the client.
// So the session sends one call at a time and a start only once the stop before it has answered;
// while discovery is wanted and bluetoothd no longer holds it, it asks again (SetDiscoveryFilter,
// then StartDiscovery) as soon as a new owner has listed its objects with the adapter powered, or
// the adapter is powered on again, whatever the engine has read of the radio meanwhile. Its own
// StartDiscovery answered InProgress is a session bluetoothd holds already (a start that reached a
// new owner before that owner's listing reached the helper). An answer never comes from an earlier
// owner once the new one has listed its objects: the bus delivers the old owner's answers, and its
// failures of calls the old owner left unanswered, before the name changes hands.
#pragma once

#include "platform/bluez/bus.hpp"

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace palisor::ble_helper::ble::bluez {

// Bound of one discovery call on the bus; a start waits for at most two of them.
inline constexpr std::chrono::milliseconds kDiscoveryCallBound{10000};

class DiscoverySession : public std::enable_shared_from_this<DiscoverySession> {
 public:
  static std::shared_ptr<DiscoverySession> open(std::shared_ptr<Bus> bus);
  ~DiscoverySession();
  DiscoverySession(const DiscoverySession&) = delete;
  DiscoverySession& operator=(const DiscoverySession&) = delete;

  // Discovery on `adapter` is wanted from now on. Waits (on the calling thread, never the bus
  // thread) for bluetoothd's answer to the start, or returns at once when bluetoothd holds the
  // session already or the start has to follow a stop not answered yet (its failure is then a
  // standard-error warning, as for a start after a restart). `filtered` runs on the bus thread
  // before the start can succeed: once SetDiscoveryFilter has answered (what the bus read before
  // that answer came before this scan), or at once when there is no filter to wait for.
  Result<void> begin(const std::string& adapter, std::function<void()> filtered);
  // Discovery is no longer wanted: StopDiscovery once bluetoothd holds the session (not waited for).
  void end();

 private:
  struct Waiting {
    std::promise<Result<void>> answer;
    std::function<void()> filtered;  // run once, then empty
  };
  using Waiter = std::shared_ptr<Waiting>;
  explicit DiscoverySession(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  // Bus thread only, from here on.
  void settle();
  void send_start();
  void start_answered(const Reply& reply, bool filter);
  void start_finished(Result<void> result);
  void send_stop();
  void on_change(const ObjectChange& change);
  bool adapter_powered() const;

  std::shared_ptr<Bus> bus_;
  std::uint64_t listener_ = 0;
  std::string adapter_;
  bool wanted_ = false;
  bool held_ = false;       // bluetoothd holds the session, as far as its answers and signals tell
  bool in_flight_ = false;  // one call of the session is unanswered
  bool stopping_ = false;   // that call is StopDiscovery
  bool filtered_ = false;   // that call is the StartDiscovery after the filter's answer
  bool retry_blocked_ = false;  // a start of its own failed: a new owner, power-on or begin() tries again
  std::vector<Waiter> waiters_;  // begin()s waiting for the next start's answer
};

}  // namespace palisor::ble_helper::ble::bluez
