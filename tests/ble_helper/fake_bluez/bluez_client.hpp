// A plain BlueZ client for the fake's own tests: method calls from the test's thread on one
// connection, and a second connection served by its own thread that records org.bluez's signals
// and exports an org.bluez.Agent1 answering as told. Values are read back as short texts
// ("true", "-60", "le", "[a,b]", hex for bytes, "{key:hex}" for byte maps).
#pragma once

#include "bus_loop.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palisor::testing::fake_bluez {

// A reply: its error name and message when it failed.
struct CallResult {
  std::string error;  // empty on success
  std::string message;
  bool ok() const { return error.empty(); }
};

struct Signal {
  std::string path;
  std::string interface;
  std::string member;
  std::string object;                       // InterfacesAdded/Removed: the object's path
  std::map<std::string, std::string> changed;  // PropertiesChanged: name → value text
};

// GetManagedObjects as path → interface → property → value text.
using ManagedObjects = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

enum class AgentAnswer : std::uint8_t { Accept, Reject, Ignore };

class BluezClient {
 public:
  explicit BluezClient(const std::string& address);
  ~BluezClient();
  BluezClient(const BluezClient&) = delete;
  BluezClient& operator=(const BluezClient&) = delete;

  ManagedObjects managed_objects();
  std::optional<std::string> get(const std::string& path, const std::string& interface, const std::string& name);
  CallResult call(const std::string& path, const std::string& interface, const std::string& member);
  CallResult call_object(const std::string& path, const std::string& interface, const std::string& member,
                         const std::string& object);
  CallResult set_discovery_filter(const std::optional<std::string>& transport, std::optional<bool> duplicate_data,
                                  const std::vector<std::string>& uuids);
  CallResult write_value(const std::string& characteristic_path, const std::vector<std::uint8_t>& value,
                         const std::string& type);
  // AcquireNotify: our copy of the descriptor and the MTU; the error otherwise.
  std::pair<CallResult, std::optional<std::pair<int, std::uint16_t>>> acquire_notify(const std::string& path);

  // Exports the agent at `path` on the signal connection and registers it (and as default).
  CallResult register_agent(const std::string& path, const std::string& capability, AgentAnswer answer);
  // The agent's requests so far: "RequestConfirmation <device> <passkey>", "Cancel", …
  std::vector<std::string> agent_requests();

  // The signals so far. The waits take at most `guard` (a guard against a hung fake, no timing):
  // the first `count` signals that `match` accepts (fewer when the guard ran out); the first
  // `member` signal of the object `path` (or about it), with `change` among its changes if given.
  std::vector<Signal> signals();
  std::vector<Signal> wait_signals(const std::function<bool(const Signal&)>& match, std::size_t count,
                                   std::chrono::milliseconds guard = std::chrono::seconds(10));
  std::optional<Signal> wait_signal(const std::string& member, const std::string& path,
                                    std::optional<std::pair<std::string, std::string>> change = std::nullopt,
                                    std::chrono::milliseconds guard = std::chrono::seconds(10));
  // Waits until the agent was asked `count` requests in all; answers them.
  std::vector<std::string> wait_agent_requests(std::size_t count,
                                               std::chrono::milliseconds guard = std::chrono::seconds(10));

 private:
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int on_agent(sd_bus_message* m, void* userdata, sd_bus_error*);

  sd_bus* calls_ = nullptr;
  std::unique_ptr<BusLoop> loop_;
  sd_bus_slot* match_ = nullptr;
  sd_bus_slot* agent_ = nullptr;
  AgentAnswer answer_ = AgentAnswer::Accept;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Signal> signals_;
  std::vector<std::string> agent_requests_;
  std::vector<sd_bus_message*> ignored_;  // agent requests left unanswered (loop thread)
};

// A D-Bus value read from `m` (positioned at it) as a short text; the value is consumed.
std::string read_value_text(sd_bus_message* m);

}  // namespace palisor::testing::fake_bluez
