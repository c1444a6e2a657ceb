// Pairing: the helper's own org.bluez.Agent1, registered with AgentManager1 (capability
// "DisplayYesNo", so an LE Secure Connections ceremony is a numeric comparison), and the ceremony
// itself, Device1.Pair. The agent is not made the default one: BlueZ asks the agent of the client
// that called Pair, so the helper answers for its own ceremonies and leaves every other pairing
// of the machine to the desktop's agent. Only calls from the owner of org.bluez are answered.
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

class Agent {
 public:
  // Exports the agent on the bus and registers it whenever org.bluez gets an owner.
  static std::shared_ptr<Agent> start(std::shared_ptr<Bus> bus);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The handler of the requests about one device; answers a token.
  std::uint64_t add(std::string device_path, PairingRequestedHandler handler);
  void remove(std::uint64_t token);

 private:
  explicit Agent(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  static int on_method(sd_bus_message* m, void* userdata, sd_bus_error* error);
  int handle(sd_bus_message* m);
  void register_with_bluez();
  void drop_pending();

  std::shared_ptr<Bus> bus_;
  sd_bus_slot* slot_ = nullptr;  // bus thread
  std::uint64_t listener_ = 0;
  std::mutex mutex_;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<const PairingRequestedHandler>>> handlers_;
  std::uint64_t last_token_ = 0;
  std::vector<sd_bus_message*> pending_;  // requests left unanswered (at most 16); bus thread
};

class BluezPairing final : public CustomPairing {
 public:
  BluezPairing(ContextPtr context, std::string path) : context_(std::move(context)), path_(std::move(path)) {}
  ~BluezPairing() override;
  Result<std::uint64_t> add_pairing_requested(PairingRequestedHandler handler) override;
  Result<void> remove_pairing_requested(std::uint64_t token) override;
  // Device1.Pair; the status from its reply by the error table. Cancelling asks CancelPairing.
  Result<AsyncOpPtr<PairingStatus>> pair(PairingKinds kinds, std::int32_t protection_level) override;

 private:
  ContextPtr context_;
  std::string path_;
  std::mutex mutex_;
  std::vector<std::uint64_t> tokens_;
};

}  // namespace palisor::ble_helper::ble::bluez
