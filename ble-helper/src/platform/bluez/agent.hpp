// Pairing: the helper's own org.bluez.Agent1 (capability "DisplayYesNo", so an LE Secure
// Connections ceremony is a numeric comparison), and the ceremony itself, Device1.Pair. The agent
// is registered with AgentManager1 only while a ceremony runs (before its Pair, unregistered when
// it ends) and never asked to be the default one: BlueZ asks the agent of the client that called
// Pair, and makes the first agent registered the machine's default, so a helper that stayed
// registered would answer (and refuse) the other pairings of a machine without an agent of its
// own. While registered it answers only for its ceremonies' devices, and only calls from the
// owner of org.bluez. Any thread; requests are handled on the bus thread.
//
// Requests as the ceremony's pairing kinds: RequestConfirmation is ConfirmPinMatch (8),
// RequestAuthorization ConfirmOnly (1), RequestPasskey and RequestPinCode ProvidePin (4),
// DisplayPasskey and DisplayPinCode DisplayPin (2). AuthorizeService is always rejected.
#pragma once

#include "platform/bluez/context.hpp"

#include <map>
#include <vector>

namespace palisor::ble_helper::ble::bluez {

inline constexpr const char* kAgentPath = "/org/palisor/ble_helper/agent";
inline constexpr const char* kAgentCapability = "DisplayYesNo";
// The D-Bus bound of Device1.Pair: beyond the ceremony's own 60-second bound, which cancels.
inline constexpr std::chrono::milliseconds kPairCallBound{90000};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Exports the agent on the bus; registration waits for a ceremony.
  static std::shared_ptr<Agent> start(std::shared_ptr<Bus> bus);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The handler of the requests about one device; answers a token.
  std::uint64_t add(std::string device_path, PairingRequestedHandler handler);
  void remove(std::uint64_t token);

  // Bus thread. A ceremony begins: the agent is registered with BlueZ (again after bluetoothd
  // restarts) until every ceremony has ended; `registered` runs once RegisterAgent answered (an
  // error when it failed).
  void begin_ceremony(std::function<void(std::optional<PlatformError>)> registered);
  void end_ceremony();

 private:
  explicit Agent(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  static int on_method(sd_bus_message* m, void* userdata, sd_bus_error* error);
  int handle(sd_bus_message* m);
  void register_with_bluez();
  void drop_pending();
  void registration_answered(std::optional<PlatformError> error);

  std::shared_ptr<Bus> bus_;
  sd_bus_slot* slot_ = nullptr;  // bus thread
  std::uint64_t listener_ = 0;
  std::mutex mutex_;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<const PairingRequestedHandler>>> handlers_;
  std::uint64_t last_token_ = 0;
  std::vector<sd_bus_message*> pending_;  // requests left unanswered (at most 16); bus thread
  // Bus thread: the ceremonies running, whether BlueZ holds the registration (or is answering
  // it), and who waits for that answer.
  int ceremonies_ = 0;
  bool registered_ = false;
  bool registering_ = false;
  std::vector<std::function<void(std::optional<PlatformError>)>> waiting_;
};

class BluezPairing final : public CustomPairing {
 public:
  BluezPairing(ContextPtr context, std::string path) : context_(std::move(context)), path_(std::move(path)) {}
  ~BluezPairing() override;
  Result<std::uint64_t> add_pairing_requested(PairingRequestedHandler handler) override;
  Result<void> remove_pairing_requested(std::uint64_t token) override;
  // Device1.Pair with the agent registered; the status from its reply by the error table, or
  // Paired as soon as BlueZ reports the device Bonded (its reply waits for the GATT discovery,
  // which 5.66 may never answer). Cancelling asks CancelPairing only while the device is neither
  // Paired nor Bonded: without a bonding pending, BlueZ's CancelPairing removes the kernel's keys.
  Result<AsyncOpPtr<PairingStatus>> pair(PairingKinds kinds, std::int32_t protection_level) override;

 private:
  ContextPtr context_;
  std::string path_;
  std::mutex mutex_;
  std::vector<std::uint64_t> tokens_;
};

}  // namespace palisor::ble_helper::ble::bluez
