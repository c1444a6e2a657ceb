/*
 * Plays bluetoothd on a private bus: it owns org.bluez, answers clients from scripted devices and
 * lets a test steer the phone and the daemon. State holds the data. Its handlers run on the
 * BusLoop thread, which the steering methods enter through loop->run, so device data needs no
 * lock; logs that tests read or wait for are guarded by record_mutex. A client's call passes from
 * on_message through dispatch to its interface's handler, which updates the records and mirrors
 * the change into the ObjectTree, from which properties and listings are served.
 */
#include "fake_bluez.hpp"

#include "bus_loop.hpp"
#include "private_bus.hpp"
#include "properties.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

namespace palisor::testing::fake_bluez {
namespace {

constexpr char kBluezName[] = "org.bluez";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kAgentManager[] = "org.bluez.AgentManager1";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kCharacteristic[] = "org.bluez.GattCharacteristic1";
constexpr char kDescriptor[] = "org.bluez.GattDescriptor1";
constexpr char kAgent[] = "org.bluez.Agent1";
// In microseconds, the unit sd_bus_call_async takes: 60 * 1000 * 1000 is one minute.
constexpr std::uint64_t kAgentTimeoutUsec = 60ull * 1000 * 1000;

const BluezError kAlreadyExists{"org.bluez.Error.AlreadyExists", "Already Exists"};
const BluezError kDoesNotExist{"org.bluez.Error.DoesNotExist", "Does Not Exist"};
const BluezError kInProgress{"org.bluez.Error.InProgress", "In Progress"};
const BluezError kNotReady{"org.bluez.Error.NotReady", "Resource Not Ready"};
// bluetoothd's answer to a client still on its discovery list (discovering, or its stop held).
const BluezError kBusy{"org.bluez.Error.InProgress", "Operation already in progress"};
// What a caller of a daemon that left the bus before answering gets from the bus.
const BluezError kNoReply{"org.freedesktop.DBus.Error.NoReply",
                          "Message recipient disconnected from message bus without replying"};
const BluezError kNotConnected{"org.bluez.Error.Failed", "Not connected"};
const BluezError kConnectPending{"org.bluez.Error.Failed", "Operation already in progress"};
const BluezError kNotSupported{"org.bluez.Error.NotSupported", "Operation is not supported"};
const BluezError kNotifyAcquired{"org.bluez.Error.NotPermitted", "Notify acquired"};
const BluezError kInvalidArguments{"org.bluez.Error.InvalidArguments", "Invalid arguments in method call"};
const BluezError kCanceled{"org.bluez.Error.AuthenticationCanceled", "Authentication Canceled"};
const BluezError kAuthFailed{"org.bluez.Error.AuthenticationFailed", "Authentication Failed"};
const BluezError kAborted{"org.bluez.Error.Failed", "le-connection-abort-by-local"};

// Compares whole names, so "write" is not found in a list that has only "write-without-response".
bool has_flag(const CharacteristicScript& c, const char* flag) {
  return std::find(c.flags.begin(), c.flags.end(), flag) != c.flags.end();
}
bool can_notify(const CharacteristicScript& c) { return has_flag(c, "notify") || has_flag(c, "indicate"); }

// A remote characteristic's Flags as bluetoothd builds them: from its properties byte and
// extended properties alone, so no encrypt-*, secure-* or authorize entry ever shows.
std::vector<std::string> remote_flags(const std::vector<std::string>& flags) {
  static const std::set<std::string> kFromProperties{"broadcast", "read", "write-without-response", "write", "notify",
                                                     "indicate", "authenticated-signed-writes", "extended-properties",
                                                     "reliable-write", "writable-auxiliaries"};
  // The order is kept: "read", "encrypt-read", "notify" comes out as "read", "notify".
  std::vector<std::string> kept;
  for (const std::string& flag : flags) {
    if (kFromProperties.contains(flag)) kept.push_back(flag);
  }
  return kept;
}

// The message goes through "%s", so a percent sign in a scripted text is not taken for a format.
// The result is what a bus handler returns to sd-bus.
int reply_error(sd_bus_message* call, const BluezError& error) {
  return sd_bus_reply_method_errorf(call, error.name.c_str(), "%s", error.message.c_str());
}

}  // namespace

// Adds the common prefix: "InProgress" becomes "org.bluez.Error.InProgress".
BluezError bluez_error(const std::string& short_name, std::string message) {
  return {"org.bluez.Error." + short_name, std::move(message)};
}

// Several codes share an answer, so a client cannot get the code back from it: 0x05, 0x0c and 0x0f
// all read "Not paired". A code without a case of its own is put into the text, so 0x0e, used for
// held writes that fail, ends in "ATT error: 0x0e".
BluezError att_error(std::uint8_t code) {
  switch (code) {
    case 0x02: return {"org.bluez.Error.NotPermitted", "Read not permitted"};
    case 0x03: return {"org.bluez.Error.NotPermitted", "Write not permitted"};
    case 0x05:
    case 0x0c:
    case 0x0f: return {"org.bluez.Error.NotPermitted", "Not paired"};
    case 0x06: return {"org.bluez.Error.NotSupported", "Operation is not supported"};
    case 0x07: return {"org.bluez.Error.InvalidArguments", "Invalid offset"};
    case 0x08: return {"org.bluez.Error.NotAuthorized", "Operation Not Authorized"};
    case 0x0d: return {"org.bluez.Error.InvalidArguments", "Invalid Length"};
    default: return {"org.bluez.Error.Failed", fmt::format("Operation failed with ATT error: 0x{:02x}", code)};
  }
}

// Colons are not allowed in object paths: AA:BB:CC:DD:EE:FF gives a last element of
// dev_AA_BB_CC_DD_EE_FF. Letters keep their case, so the address has to be spelled alike wherever
// it is used.
std::string device_path(const std::string& address) {
  std::string path = std::string(kAdapterPath) + "/dev_" + address;
  std::replace(path.begin(), path.end(), ':', '_');
  return path;
}

// The live state of one exported characteristic, created by export_gatt and dropped with the GATT
// objects. It owns the socket and a reference to the held write but has no destructor, so both
// must be released before the record is erased.
struct CharacteristicRecord {
  CharacteristicScript script;
  std::string path;
  std::string device;  // address
  // -1 while nobody has acquired the notifications.
  int socket = -1;         // our end of AcquireNotify's socket
  bool notifying = false;  // StartNotify (kept across disconnects, as BlueZ keeps the session)
  sd_bus_message* pending_write = nullptr;  // a held WriteValue
  // While set, a WriteValue is still recorded but its answer waits.
  bool hold_writes = false;
};

// One phone: its script and what has become of it since. The record stays in `devices` while
// clients cannot see the phone; `exported` tells whether they can. The message and slot pointers
// own references, which have to be dropped on the bus thread.
struct DeviceRecord {
  DeviceScript script;
  std::string path;
  bool exported = false;
  bool paired = false;
  bool bonded = false;
  bool trusted = false;
  bool connected = false;
  bool resolved = false;
  // Set by a client. Without it the script's name serves as the alias, and without a name the
  // address.
  std::optional<std::string> alias;
  bool identified = false;   // the phone's identity is known: Address is its identity address
  bool keys_purged = false;  // CancelPairing without a bonding pending removed the kernel's keys
  sd_bus_message* pending_connect = nullptr;
  sd_bus_message* pending_pair = nullptr;
  // The agent's request in flight; dropping this slot also cancels its reply callback.
  sd_bus_slot* agent_request = nullptr;
  std::optional<FakeBluez::Agent> ceremony_agent;  // the agent the running ceremony asks
  // Raised by Pair and by end_pairing, so a reply that belongs to an earlier ceremony can be told
  // apart and ignored.
  std::uint64_t pairing_generation = 0;
  bool gatt_exported = false;   // the GATT objects, kept from the first resolution to a service change
  bool services_stale = false;  // the table changed while disconnected: replaced at the next resolution
  std::map<std::string, CharacteristicRecord> characteristics;  // by UUID, while exported
  std::map<std::string, BluezError> refusals;                  // by characteristic UUID
};

// Bus handlers get a pointer to this object as their userdata, so it lives on the heap and stays
// at one address as long as the loop runs.
struct FakeBluez::State {
  Options options;
  std::unique_ptr<PrivateBus> daemon;
  std::unique_ptr<BusLoop> loop;
  std::unique_ptr<ObjectTree> tree;
  sd_bus_slot* object_slot = nullptr;
  sd_bus_slot* owner_slot = nullptr;

  // Bus thread only.
  bool adapter_present = true;
  bool powered = true;
  std::string power_state = "on";
  // Holds the clients' unique bus names. Discovering is true exactly while discovery_clients has
  // an entry, which includes a client whose stop is held.
  std::set<std::string> discovery_clients;
  std::map<std::string, DiscoveryFilter> filters;  // by client
  bool hold_stops = false;
  std::map<std::string, sd_bus_message*> held_stops;  // by client, still on the discovery list
  bool owned = true;                                  // org.bluez is taken
  bool hold_listings = false;
  std::vector<sd_bus_message*> held_listings;         // GetManagedObjects not answered yet
  std::map<std::string, Agent> agents;             // by client
  std::map<std::string, DeviceRecord> devices;     // by address

  // Any thread.
  mutable std::mutex record_mutex;
  std::condition_variable write_arrived;
  std::vector<Call> calls;
  std::deque<Write> writes;
  std::optional<DiscoveryFilter> last_filter;
  std::vector<std::string> agent_calls;
  std::condition_variable answer_arrived;
  std::vector<std::string> agent_answers;  // of ask_agent's calls
  Observer observer;  // set and called on the bus thread

  // The loop is missing if start failed early; then there is nothing on the bus to release.
  // Otherwise the references go first, on the loop's thread, then the loop closes its connection,
  // and the private daemon ends last, so the connection never outlives its bus here.
  ~State() {
    // Replies still pending and the bus slots belong to the loop's thread.
    if (loop) {
      loop->run([this] {
        for (auto& [address, device] : devices) {
          sd_bus_message_unref(device.pending_connect);
          sd_bus_message_unref(device.pending_pair);
          sd_bus_slot_unref(device.agent_request);
          for (auto& [uuid, c] : device.characteristics) {
            sd_bus_message_unref(c.pending_write);
            if (c.socket >= 0) {
              loop->unwatch(c.socket);
              ::close(c.socket);
            }
          }
        }
        for (auto& [client, stop] : held_stops) sd_bus_message_unref(stop);
        for (sd_bus_message* listing : held_listings) sd_bus_message_unref(listing);
        sd_bus_slot_unref(object_slot);
        sd_bus_slot_unref(owner_slot);
      });
    }
    loop.reset();
    daemon.reset();
  }

  sd_bus* bus() const { return loop->bus(); }

  // ---- objects ----

  Interfaces adapter_interfaces() const {
    Properties p{{"Address", options.adapter_address},
                 {"AddressType", std::string("public")},
                 {"Name", std::string("palisor-test")},
                 {"Alias", std::string("palisor-test")},
                 {"Powered", powered},
                 {"Discoverable", false},
                 {"Pairable", true},
                 {"Discovering", !discovery_clients.empty()},
                 {"Roles", std::vector<std::string>{"central", "peripheral"}}};
    // Without the option the property is absent altogether, for clients that must cope with a
    // daemon lacking it.
    if (options.power_state) p["PowerState"] = power_state;
    return {{kAdapter, std::move(p)}};
  }

  // The full property set for an export; later changes go through set_device. Optional properties
  // are left out while the script has no value for them, instead of being listed empty.
  Interfaces device_interfaces(const DeviceRecord& d) const {
    const DeviceScript& s = d.script;
    std::string fallback_alias = s.address;
    // The alias of last resort is the address with dashes: AA:BB:CC:DD:EE:FF shows as
    // AA-BB-CC-DD-EE-FF.
    std::replace(fallback_alias.begin(), fallback_alias.end(), ':', '-');
    // The identity address shows only once a pairing has revealed it and if the script has one.
    const bool identity = d.identified && s.identity_address;
    Properties p{{"Address", identity ? *s.identity_address : s.address},
                 {"AddressType", identity ? s.identity_type : s.address_type},
                 {"Alias", d.alias ? *d.alias : s.name ? *s.name : fallback_alias},
                 {"Paired", d.paired},
                 {"Bonded", d.bonded},
                 {"Trusted", d.trusted},
                 {"Blocked", false},
                 {"LegacyPairing", false},
                 {"Connected", d.connected},
                 {"ServicesResolved", d.resolved},
                 {"Adapter", ObjectPath{kAdapterPath}}};
    if (s.name) p["Name"] = *s.name;
    if (!s.uuids.empty()) p["UUIDs"] = s.uuids;
    // Listed only while somebody discovers, in step with discovery_stopped, which removes it from
    // exported devices.
    if (s.rssi && !discovery_clients.empty()) p["RSSI"] = *s.rssi;
    if (!s.service_data.empty()) p["ServiceData"] = s.service_data;
    if (!s.manufacturer_data.empty()) p["ManufacturerData"] = s.manufacturer_data;
    return {{kDevice, std::move(p)}};
  }

  // True if at least one discovering client would be shown the device. With one client filtering
  // on UUID A and another on B, a device that offers only B passes through the second.
  bool filter_matches(const DeviceScript& s) const {
    // BlueZ merges the clients' filters: a client without UUIDs lets every device through.
    if (discovery_clients.empty()) return false;
    for (const std::string& client : discovery_clients) {
      auto filter = filters.find(client);
      if (filter == filters.end() || !filter->second.uuids || filter->second.uuids->empty()) return true;
      for (const std::string& uuid : *filter->second.uuids) {
        if (std::find(s.uuids.begin(), s.uuids.end(), uuid) != s.uuids.end()) return true;
      }
    }
    return false;
  }

  // Does nothing for a device already visible or while the adapter is gone, so callers need not
  // check. The path must be set before.
  void export_device(DeviceRecord& d) {
    if (d.exported || !adapter_present) return;
    d.exported = true;
    tree->add(d.path, device_interfaces(d));
  }

  // Changes only what the bus shows. The caller has to update the record too, as device_interfaces
  // builds the next export from it.
  void set_device(DeviceRecord& d, const Properties& changes) { tree->set(d.path, kDevice, changes); }

  // ---- GATT ----

  void export_gatt(DeviceRecord& d) {
    for (const ServiceScript& service : d.script.services) {
      const std::string service_path = fmt::format("{}/service{:04x}", d.path, service.handle);
      tree->add(service_path, {{kService,
                                {{"UUID", service.uuid},
                                 {"Primary", service.primary},
                                 {"Device", ObjectPath{d.path}},
                                 {"Includes", std::vector<std::string>{}}}}});
      std::uint16_t handle = service.handle;
      for (const CharacteristicScript& c : service.characteristics) {
        handle = static_cast<std::uint16_t>(handle + 1);
        const std::string path = fmt::format("{}/char{:04x}", service_path, handle);
        handle = static_cast<std::uint16_t>(handle + 1);  // the value's handle
        Properties p{{"UUID", c.uuid},
                     {"Service", ObjectPath{service_path}},
                     {"Value", Bytes{}},
                     {"Flags", remote_flags(c.flags)},
                     {"MTU", d.script.mtu}};
        if (can_notify(c)) {
          p["Notifying"] = false;
          // Listed only where AcquireNotify would be accepted: "indicate" alone is not enough.
          if (c.acquire_notify && has_flag(c, "notify")) p["NotifyAcquired"] = false;
        }
        if (has_flag(c, "write-without-response")) p["WriteAcquired"] = false;
        tree->add(path, {{kCharacteristic, std::move(p)}});
        // Keyed by UUID, so a UUID should occur once in a device's script for each characteristic
        // to keep its own state.
        CharacteristicRecord& record = d.characteristics[c.uuid];
        record.script = c;
        record.path = path;
        record.device = d.script.address;
        // A list in the script is taken as it is, even an empty one. Without a list, a
        // characteristic that can notify or indicate gets the client configuration descriptor and
        // others get none.
        std::vector<std::string> descriptors =
            c.descriptors ? *c.descriptors
                          : can_notify(c) ? std::vector<std::string>{kClientCharacteristicConfiguration}
                                          : std::vector<std::string>{};
        for (const std::string& uuid : descriptors) {
          handle = static_cast<std::uint16_t>(handle + 1);
          tree->add(fmt::format("{}/desc{:04x}", path, handle),
                    {{kDescriptor, {{"UUID", uuid}, {"Characteristic", ObjectPath{path}}, {"Value", Bytes{}}}}});
        }
      }
    }
  }

  // Stops the watch before closing, so the loop never polls a descriptor number that may already
  // belong to something else. The -1 turns a second call into a no-op, which lets the hang-up
  // handler and the teardown paths all come through here.
  void release_socket(CharacteristicRecord& c) {
    if (c.socket < 0) return;
    loop->unwatch(c.socket);
    ::close(c.socket);
    c.socket = -1;
    tree->set(c.path, kCharacteristic, {{"NotifyAcquired", false}});
  }

  // A held write ends without an ATT response: the link went (or the ATT time-out), 0x0e.
  void fail_held_write(CharacteristicRecord& c) {
    if (c.pending_write == nullptr) return;
    reply_error(c.pending_write, att_error(0x0e));
    // unref returns null, which clears the pointer in the same step.
    c.pending_write = sd_bus_message_unref(c.pending_write);
  }

  // Ends sockets and held writes first, while their objects still exist to signal the change, then
  // drops the records and the objects. The paths come from d.script.services, so that must still
  // be the exported table: put a new table in place only afterwards.
  void remove_gatt(DeviceRecord& d) {
    for (auto& [uuid, c] : d.characteristics) {
      release_socket(c);
      fail_held_write(c);
    }
    d.characteristics.clear();
    for (const ServiceScript& service : d.script.services) {
      tree->remove_tree(fmt::format("{}/service{:04x}", d.path, service.handle));
    }
    d.gatt_exported = false;
  }

  // The objects are exported at the first resolution and revalidated at later ones: no
  // InterfacesAdded and no MTU signal then (the MTU is listed again, quietly).
  void resolve(DeviceRecord& d) {
    // Needs a link and does nothing when already resolved, so repeated calls send no second
    // signal.
    if (!d.connected || d.resolved) return;
    if (d.gatt_exported && d.services_stale) remove_gatt(d);
    d.services_stale = false;
    if (!d.gatt_exported) {
      export_gatt(d);
      d.gatt_exported = true;
    } else {
      for (auto& [uuid, c] : d.characteristics) tree->set_quietly(c.path, kCharacteristic, "MTU", d.script.mtu);
    }
    d.resolved = true;
    set_device(d, {{"ServicesResolved", true}});
  }

  void connect(DeviceRecord& d) {
    if (d.connected) return;
    d.connected = true;
    set_device(d, {{"Connected", true}});
    // Otherwise the device stays connected but unresolved until the test calls resolve_services.
    if (d.script.resolve == Resolve::AtConnect) resolve(d);
  }

  // ---- pairing ----

  void end_pairing(DeviceRecord& d, const std::optional<BluezError>& error) {
    d.pairing_generation++;
    if (d.agent_request != nullptr) {
      d.agent_request = sd_bus_slot_unref(d.agent_request);
      // Cancel goes out only if the agent was still being asked. It needs ceremony_agent, so it
      // has to come before the reset below.
      if (error == kCanceled) call_agent_cancel(d);
    }
    d.ceremony_agent.reset();
    if (d.pending_pair == nullptr) return;
    sd_bus_message* call = d.pending_pair;
    d.pending_pair = nullptr;
    if (error) {
      reply_error(call, *error);
    } else {
      sd_bus_reply_method_return(call, "");
    }
    sd_bus_message_unref(call);
  }

  // The keys arrive: Bonded (when stored) and Paired are signalled, and Pair answers after the
  // GATT discovery, or never when the script says so (5.66 with a discovery already running).
  void finish_pairing(DeviceRecord& d) {
    // A scripted failure ends the ceremony here, before any property has changed.
    if (d.script.pairing.failure) {
      end_pairing(d, d.script.pairing.failure);
      return;
    }
    // A pairing that does not bond is still Paired, but drop_link forgets it with the link.
    d.bonded = d.script.pairing.bonds;
    d.paired = true;
    d.script.paired = true;
    if (d.script.identity_address && !d.identified) {
      // The identity key resolves the private address: the object keeps its path.
      d.identified = true;
      // Only the shown address changes. The record keeps its key in `devices`, so tests go on
      // naming the phone by its scripted address.
      set_device(d, {{"Address", *d.script.identity_address}, {"AddressType", d.script.identity_type}});
    }
    if (d.bonded) set_device(d, {{"Bonded", true}});
    set_device(d, {{"Paired", true}});
    if (d.agent_request != nullptr) d.agent_request = sd_bus_slot_unref(d.agent_request);
    d.ceremony_agent.reset();
    // Pair then stays in pending_pair although Paired is already signalled; the next drop_link
    // answers it as cancelled.
    if (!d.script.pairing.answers_after_bonding) return;
    end_pairing(d, std::nullopt);
  }

  // The default agent wins wherever it stands in the map. Without one, the first in the order of
  // bus names is taken, and with no agent at all the result is null.
  const Agent* current_agent() const {
    const Agent* chosen = nullptr;
    for (const auto& [sender, agent] : agents) {
      if (agent.default_agent || chosen == nullptr) chosen = &agent;
    }
    return chosen;
  }

  void record_agent_call(const std::string& member) {
    std::lock_guard lock(record_mutex);
    agent_calls.push_back(member);
  }

  // The agent of a Pair: the caller's own, else the default one.
  const Agent* agent_of(const std::string& sender) const {
    // `sender` is the caller's unique bus name, the key under which RegisterAgent stored its
    // agent.
    auto own = agents.find(sender);
    return own != agents.end() ? &own->second : current_agent();
  }

  // Addresses the agent copied when the ceremony began, so Cancel reaches it even if its
  // registration is gone by now. Without a slot or callback, the answer is ignored.
  void call_agent_cancel(const DeviceRecord& d) {
    const Agent* agent = d.ceremony_agent ? &*d.ceremony_agent : nullptr;
    if (agent == nullptr) return;
    record_agent_call("Cancel");
    sd_bus_call_method_async(bus(), nullptr, agent->sender.c_str(), agent->path.c_str(), kAgent, "Cancel", nullptr,
                             nullptr, "");
  }

  // Travels with the asynchronous call. It names the device by address, not by pointer, because
  // the record may be erased before the reply comes. The call's slot owns and deletes it.
  struct AgentContext {
    State* state;
    std::string address;
    std::uint64_t generation;
  };

  // Gets the agent's reply, its error, or the time-out that sd-bus reports as an error, and ends
  // the ceremony accordingly.
  static int on_agent_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* context = static_cast<AgentContext*>(userdata);
    State& state = *context->state;
    auto found = state.devices.find(context->address);
    // The device is gone or its ceremony already ended: the reply has nothing left to decide.
    if (found == state.devices.end() || found->second.pairing_generation != context->generation) return 0;
    DeviceRecord& d = found->second;
    // Nothing after this reads `context`, which the slot may free as it goes.
    d.agent_request = sd_bus_slot_unref(d.agent_request);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
      state.finish_pairing(d);
      return 0;
    }
    // The agent's refusal, its cancel and its silence all end the kernel's pairing as
    // "authentication failed"; an agent that did not answer is sent Cancel.
    const std::string name = error->name != nullptr ? error->name : "";
    if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT) state.call_agent_cancel(d);
    state.end_pairing(d, kAuthFailed);
    return 0;
  }

  // Sends the request and returns at once; on_agent_reply continues when the agent answers, so the
  // loop goes on serving clients while a user would be thinking.
  void ask_agent(DeviceRecord& d, const std::string& sender) {
    const Agent* agent = agent_of(sender);
    if (agent == nullptr) {
      // BlueZ without an agent pairs as NoInputNoOutput would: Just Works, nothing asked.
      finish_pairing(d);
      return;
    }
    // Copied, because the agent may unregister or leave the bus while it is being asked; from here
    // on the copy is used.
    d.ceremony_agent = *agent;
    agent = &*d.ceremony_agent;
    const bool confirmation = d.script.pairing.ask == PairingAsk::Confirmation;
    const char* member = confirmation ? "RequestConfirmation" : "RequestAuthorization";
    record_agent_call(member);
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus(), &call, agent->sender.c_str(), agent->path.c_str(), kAgent, member);
    if (r >= 0) r = sd_bus_message_append_basic(call, 'o', d.path.c_str());
    // Only RequestConfirmation carries the passkey; RequestAuthorization ends after the device
    // path.
    if (r >= 0 && confirmation) r = sd_bus_message_append_basic(call, 'u', &d.script.pairing.passkey);
    // Takes the generation that Pair has just raised, which is what on_agent_reply compares.
    auto* context = new AgentContext{this, d.script.address, d.pairing_generation};
    if (r >= 0) r = sd_bus_call_async(bus(), &d.agent_request, call, on_agent_reply, context, kAgentTimeoutUsec);
    // The pending call keeps its own reference; this one is released whether or not sending
    // worked.
    sd_bus_message_unref(call);
    if (r < 0) {
      // No slot was made that could own the context, so it is deleted by hand.
      delete context;
      end_pairing(d, kAuthFailed);
      return;
    }
    // From now on the context is freed with the slot, whether a reply came or end_pairing dropped
    // the request.
    sd_bus_slot_set_destroy_callback(d.agent_request, [](void* p) { delete static_cast<AgentContext*>(p); });
  }

  // Logs the outcome of a request made through FakeBluez::ask_agent: an empty text if the agent
  // accepted, else name and message, as in "org.bluez.Error.Rejected: Rejected by the user". It
  // plays no part in a Pair.
  static int on_agent_answer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    {
      std::lock_guard lock(state.record_mutex);
      state.agent_answers.push_back(error == nullptr ? std::string()
                                                     : std::string(error->name ? error->name : "") + ": " +
                                                           (error->message ? error->message : ""));
    }
    state.answer_arrived.notify_all();
    return 0;
  }

  // ---- link ----

  // The link goes. The GATT objects stay (BlueZ caches them); their sockets close, held writes
  // fail with 0x0e, the MTU is no longer listed (without a signal). A pairing whose keys were not
  // stored is forgotten.
  void drop_link(DeviceRecord& d) {
    // Answers a waiting Pair as cancelled and, if its agent is still being asked, sends that agent
    // Cancel.
    end_pairing(d, kCanceled);
    if (d.pending_connect != nullptr) {
      // The only way a Connect that the script lets hang is ever answered, apart from the
      // teardown.
      reply_error(d.pending_connect, kAborted);
      d.pending_connect = sd_bus_message_unref(d.pending_connect);
    }
    // `notifying` is left alone, so a StartNotify session goes on delivering after the next
    // connect without a new call.
    for (auto& [uuid, c] : d.characteristics) {
      release_socket(c);
      fail_held_write(c);
      tree->erase_quietly(c.path, kCharacteristic, "MTU");
    }
    // Signalled before Connected goes false, and each only if it was true, so dropping a link that
    // is already down sends neither.
    if (d.resolved) {
      d.resolved = false;
      set_device(d, {{"ServicesResolved", false}});
    }
    if (d.connected) {
      d.connected = false;
      set_device(d, {{"Connected", false}});
    }
    if (d.paired && !d.bonded) {
      d.paired = false;
      d.script.paired = false;
      set_device(d, {{"Paired", false}});
    }
  }

  // Drops the link first, so clients see it end while the objects still exist, then removes the
  // device and everything below it. The record itself stays in `devices` and can be exported
  // again.
  void unexport(DeviceRecord& d) {
    drop_link(d);
    if (!d.exported) return;
    d.exported = false;
    for (auto& [uuid, c] : d.characteristics) sd_bus_message_unref(std::exchange(c.pending_write, nullptr));
    d.characteristics.clear();
    d.gatt_exported = false;
    tree->remove_tree(d.path);
  }

  // Forgets what pairing and the client had added, but keeps the script, so the phone can be
  // discovered again as a stranger.
  void remove(DeviceRecord& d) {
    unexport(d);
    d.paired = false;
    d.bonded = false;
    d.trusted = false;
    d.alias.reset();
    d.script.paired = false;
  }

  // Tells the bus first and then the observer, which runs on the bus thread and therefore must not
  // wait for it.
  void set_discovering(bool on) {
    tree->set(kAdapterPath, kAdapter, {{"Discovering", on}});
    if (observer.discovering) observer.discovering(on);
  }

  // For the first client that discovers. Visible devices get their RSSI back, hidden ones appear
  // if a filter lets them through. discovery_clients must already hold the client: filter_matches
  // refuses everything while it is empty, and the export would lack the RSSI.
  void discovery_started() {
    set_discovering(true);
    for (auto& [address, d] : devices) {
      if (d.exported) {
        if (d.script.rssi) set_device(d, {{"RSSI", *d.script.rssi}});
      } else if (filter_matches(d.script)) {
        export_device(d);
      }
    }
  }

  // To be called once the last client is off the list. Devices stay visible and lose only their
  // RSSI.
  void discovery_stopped() {
    set_discovering(false);
    for (auto& [address, d] : devices) {
      if (d.exported) tree->erase(d.path, kDevice, "RSSI");
    }
  }

  // Switching off ends discovery and every link before Powered turns false. Switching on changes
  // only the properties: clients have to start discovery and connect again.
  void set_power(bool on, const std::string& state) {
    if (!on) {
      // Remembered before the clear, so that Discovering is signalled only if it was on.
      const bool was_discovering = !discovery_clients.empty();
      discovery_clients.clear();
      if (was_discovering) discovery_stopped();
      for (auto& [address, d] : devices) drop_link(d);
    }
    powered = on;
    power_state = state;
    Properties changes{{"Powered", on}};
    if (options.power_state) changes["PowerState"] = state;
    tree->set(kAdapterPath, kAdapter, changes);
  }

  // Answers every held StopDiscovery: with `error` (the daemon gone), else as a completed stop.
  void answer_held_stops(const BluezError* error) {
    // Takes the whole map out first, so held_stops is already empty while the answers go out.
    std::map<std::string, sd_bus_message*> held = std::exchange(held_stops, {});
    for (auto& [client, stop] : held) {
      if (error != nullptr) {
        reply_error(stop, *error);
      } else {
        // The client counted as discovering as long as its stop was held; only now does it leave
        // the list.
        discovery_clients.erase(client);
        sd_bus_reply_method_return(stop, "");
      }
      sd_bus_message_unref(stop);
    }
    // Scanning ends only if a stop was really answered and no other client has started discovery
    // in the meantime.
    if (error == nullptr && !held.empty() && discovery_clients.empty()) discovery_stopped();
  }

  // bluetoothd exits: org.bluez is released, and what it held for its clients goes with it (its
  // discovery sessions, their filters, its agents; a call it held fails as the bus fails it). Links
  // end; devices stay, as bluetoothd stores them. The objects change while nobody owns the name, so
  // their signals reach no client; the next owner's listing shows them.
  void stop_daemon() {
    // A second stop finds the name already released and changes nothing.
    if (!owned) return;
    sd_bus_release_name(bus(), kBluezName);
    owned = false;
    answer_held_stops(&kNoReply);
    for (sd_bus_message* listing : std::exchange(held_listings, {})) {
      reply_error(listing, kNoReply);
      sd_bus_message_unref(listing);
    }
    const bool was_discovering = !discovery_clients.empty();
    discovery_clients.clear();
    filters.clear();
    // Clients have to register their agents again with the next daemon; tests can check that they
    // do.
    agents.clear();
    if (was_discovering) discovery_stopped();
    for (auto& [address, d] : devices) drop_link(d);
  }

  // A new bluetoothd takes org.bluez. A bonded phone comes back from storage under its identity
  // address's path. Without `with_adapter` the controller is not up yet: the adapter and its
  // devices come later (set_adapter_present).
  void start_daemon(bool with_adapter) {
    if (owned) return;
    for (auto& [address, d] : devices) {
      // Needs both: an identity learned by pairing, which implies that the script has an identity
      // address, and an export to move.
      if (!d.identified || !d.exported) continue;
      // Must run while d.path is still the old one, as it removes the objects there.
      unexport(d);
      d.path = device_path(*d.script.identity_address);
      export_device(d);
    }
    if (!with_adapter && adapter_present) {
      // Clears the devices' own state before the adapter's subtree goes; adapter_present turns
      // false last, so that nothing is exported until the adapter returns.
      for (auto& [address, d] : devices) unexport(d);
      tree->remove_tree(kAdapterPath);
      adapter_present = false;
    }
    // The name is taken last: a client that reacts to the new owner finds the objects already in
    // their final state.
    sd_bus_request_name(bus(), kBluezName, 0);
    owned = true;
  }

  // ---- notifications ----

  // One packet a value; a value the full socket has no room for is dropped, as BlueZ drops it.
  Delivery deliver(CharacteristicRecord& c, const std::vector<Bytes>& values) {
    if (!devices.at(c.device).connected) return Delivery::Nobody;
    if (c.socket >= 0) {
      for (const Bytes& value : values) {
        // The flags keep the bus thread from blocking on a full socket and from getting SIGPIPE
        // when the client has closed its end.
        const ssize_t sent = ::send(c.socket, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket only loses the value; another error is taken as the end of the session,
        // and the remaining values are not tried.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          release_socket(c);
          break;
        }
      }
      return Delivery::Socket;
    }
    if (c.notifying) {
      for (const Bytes& value : values) tree->set(c.path, kCharacteristic, {{"Value", value}}, true);
      return Delivery::Value;
    }
    return Delivery::Nobody;
  }

  // ---- method calls ----

  DeviceRecord* device_at(const std::string& path) {
    for (auto& [address, d] : devices) {
      if (d.exported && d.path == path) return &d;
    }
    return nullptr;
  }

  CharacteristicRecord* characteristic_at(const std::string& path) {
    for (auto& [address, d] : devices) {
      // A quick exclusion of other devices; the comparison below decides on the whole path.
      if (!d.exported || !path.starts_with(d.path)) continue;
      for (auto& [uuid, c] : d.characteristics) {
        if (c.path == path) return &c;
      }
    }
    return nullptr;
  }

  static int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<State*>(userdata)->dispatch(m);
  }

  // The one entry for client calls. A handler returns above 0 when the call is answered or kept
  // for later, and 0 when sd-bus should go on with it. The getters may return null for a missing
  // field, which becomes an empty text here.
  int dispatch(sd_bus_message* m) {
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    const std::string interface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    const std::string sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
    {
      std::lock_guard lock(record_mutex);
      // Logged before it is handled, so refused and held calls are in the log as well.
      calls.push_back(Call{path, interface, member, sender});
    }
    if (interface == kProperties) return properties_call(m, path, member);
    if (path == "/" && interface == kObjectManager && member == "GetManagedObjects") {
      if (hold_listings) {
        held_listings.push_back(sd_bus_message_ref(m));
        // Says that the call is handled, so sd-bus sends no error while the listing is held.
        return 1;
      }
      return tree->reply_managed_objects(m);
    }
    if (path == "/org/bluez" && interface == kAgentManager) return agent_manager_call(m, member, sender);
    if (path == kAdapterPath && adapter_present && interface == kAdapter) return adapter_call(m, member, sender);
    if (DeviceRecord* d = device_at(path); d != nullptr && interface == kDevice) return device_call(m, *d, member, sender);
    if (CharacteristicRecord* c = characteristic_at(path); c != nullptr && interface == kCharacteristic) {
      return characteristic_call(m, *c, member, sender);
    }
    // Separates a path that does not exist from an object that lacks the method. The root may be
    // missing from the tree yet still answers as an object.
    if (tree->find(path) == nullptr && path != "/") {
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "Unknown object '%s'", path.c_str());
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s of interface %s",
                                      member.c_str(), interface.c_str());
  }

  // Serves Get and GetAll from the tree, so clients read what the signals announced. Set accepts
  // the adapter's Powered and a device's Trusted and Alias; other existing properties are answered
  // as read-only.
  int properties_call(sd_bus_message* m, const std::string& path, const std::string& member) {
    const Interfaces* interfaces = tree->find(path);
    if (interfaces == nullptr) {
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "Unknown object '%s'", path.c_str());
    }
    const char* interface = nullptr;
    const char* name = nullptr;
    if (member == "GetAll") {
      if (sd_bus_message_read(m, "s", &interface) < 0) return reply_error(m, kInvalidArguments);
      auto found = interfaces->find(interface);
      if (found == interfaces->end()) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "No such interface '%s'", interface);
      }
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = append_properties(reply, found->second);
      // With a null bus sd-bus sends the reply on the connection that the call came from.
      if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r;
    }
    if (member == "Get") {
      if (sd_bus_message_read(m, "ss", &interface, &name) < 0) return reply_error(m, kInvalidArguments);
      const Value* value = tree->get(path, interface, name);
      if (value == nullptr) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "No such property '%s'", name);
      }
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = append_variant(reply, *value);
      if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r;
    }
    if (member == "Set") {
      if (sd_bus_message_read(m, "ss", &interface, &name) < 0) return reply_error(m, kInvalidArguments);
      const std::string iface = interface;
      const std::string property = name;
      if (tree->get(path, iface, property) == nullptr) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "No such property '%s'", property.c_str());
      }
      if (iface == kAdapter && property == "Powered") {
        int on = 0;
        // Reads a variant that must hold a boolean, which sd-bus writes as an int; another type is
        // refused as an invalid argument.
        if (sd_bus_message_read(m, "v", "b", &on) < 0) return reply_error(m, kInvalidArguments);
        set_power(on != 0, on != 0 ? "on" : "off");
        return sd_bus_reply_method_return(m, "");
      }
      DeviceRecord* d = device_at(path);
      if (d != nullptr && iface == kDevice && property == "Trusted") {
        int on = 0;
        if (sd_bus_message_read(m, "v", "b", &on) < 0) return reply_error(m, kInvalidArguments);
        d->trusted = on != 0;
        set_device(*d, {{"Trusted", d->trusted}});
        return sd_bus_reply_method_return(m, "");
      }
      if (d != nullptr && iface == kDevice && property == "Alias") {
        const char* alias = nullptr;
        if (sd_bus_message_read(m, "v", "s", &alias) < 0) return reply_error(m, kInvalidArguments);
        // Kept in the record, so the alias survives a new export and a later advertised name does
        // not replace it.
        d->alias = alias;
        set_device(*d, {{"Alias", std::string(alias)}});
        return sd_bus_reply_method_return(m, "");
      }
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_PROPERTY_READ_ONLY, "Property '%s' is not writable",
                                        property.c_str());
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member.c_str());
  }

  // One agent per client, keyed by its unique bus name. A second RegisterAgent is refused until
  // the first is unregistered or the client leaves the bus.
  int agent_manager_call(sd_bus_message* m, const std::string& member, const std::string& sender) {
    const char* path = nullptr;
    if (member == "RegisterAgent") {
      const char* capability = nullptr;
      if (sd_bus_message_read(m, "os", &path, &capability) < 0) return reply_error(m, kInvalidArguments);
      static const std::set<std::string> kCapabilities{"", "DisplayOnly", "DisplayYesNo", "KeyboardOnly",
                                                       "NoInputNoOutput", "KeyboardDisplay"};
      if (!kCapabilities.contains(capability)) return reply_error(m, kInvalidArguments);
      if (agents.contains(sender)) return reply_error(m, kAlreadyExists);
      agents[sender] = Agent{sender, path, capability, false};
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "RequestDefaultAgent" || member == "UnregisterAgent") {
      if (sd_bus_message_read(m, "o", &path) < 0) return reply_error(m, kInvalidArguments);
      auto found = agents.find(sender);
      // The client has to name the path it registered; a wrong path is answered like a missing
      // agent.
      if (found == agents.end() || found->second.path != path) return reply_error(m, kDoesNotExist);
      if (member == "UnregisterAgent") {
        agents.erase(found);
      } else {
        // Sets the flag for the caller and clears it for the others, so at most one agent is the
        // default.
        for (auto& [client, agent] : agents) agent.default_agent = client == sender;
      }
      return sd_bus_reply_method_return(m, "");
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member.c_str());
  }

  // Reads the a{sv} argument into `filter` and returns a negative value if the message does not
  // parse. A key that is unknown, or has a value of the wrong type, is skipped without an error
  // but still noted in filter.keys, where a test can see it.
  int read_filter(sd_bus_message* m, DiscoveryFilter& filter) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    // Above 0 an entry was entered, 0 is the end of the array and below 0 an error; the last two
    // end the loop.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      r = sd_bus_message_read_basic(m, 's', &key);
      if (r < 0) break;
      filter.keys.push_back(key);
      const std::string name = key;
      char type = 0;
      const char* contents = nullptr;
      r = sd_bus_message_peek_type(m, &type, &contents);
      if (r < 0) break;
      // For a variant, the peeked contents are the signature of the value inside, so the type can
      // be checked before reading.
      const std::string inside = contents != nullptr ? contents : "";
      if (name == "Transport" && inside == "s") {
        const char* transport = nullptr;
        r = sd_bus_message_read(m, "v", "s", &transport);
        if (r >= 0) filter.transport = transport;
      } else if (name == "DuplicateData" && inside == "b") {
        int on = 0;
        r = sd_bus_message_read(m, "v", "b", &on);
        if (r >= 0) filter.duplicate_data = on != 0;
      } else if (name == "UUIDs" && inside == "as") {
        char** uuids = nullptr;
        r = sd_bus_message_enter_container(m, 'v', "as");
        if (r >= 0) r = sd_bus_message_read_strv(m, &uuids);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        std::vector<std::string> read;
        // sd-bus allocates both the array and each string and leaves them to the caller, so each
        // is copied and freed here. The pointer is still null if nothing was read.
        for (char** u = uuids; u != nullptr && *u != nullptr; ++u) {
          read.emplace_back(*u);
          std::free(*u);
        }
        std::free(uuids);
        // Set even for an empty list; filter_matches then treats it like a filter without UUIDs.
        filter.uuids = std::move(read);
      } else {
        r = sd_bus_message_skip(m, "v");
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
  }

  int adapter_call(sd_bus_message* m, const std::string& member, const std::string& sender) {
    if (member == "SetDiscoveryFilter") {
      DiscoveryFilter filter;
      if (read_filter(m, filter) < 0) return reply_error(m, kInvalidArguments);
      // Checked before anything is stored, so a refused filter leaves the client's earlier one in
      // force.
      if (filter.transport && *filter.transport != "auto" && *filter.transport != "bredr" && *filter.transport != "le") {
        return reply_error(m, kInvalidArguments);
      }
      {
        std::lock_guard lock(record_mutex);
        last_filter = filter;
      }
      // Replaces the client's earlier filter as a whole: an option not sent this time is unset.
      // Devices are not matched anew here, but at the next start of discovery or the next
      // advertisement.
      filters[sender] = std::move(filter);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "StartDiscovery") {
      if (!powered) return reply_error(m, kNotReady);
      // Also met by a client whose StopDiscovery is still held, as it remains on the list until
      // that is answered.
      if (discovery_clients.contains(sender)) return reply_error(m, kBusy);
      const bool first = discovery_clients.empty();
      discovery_clients.insert(sender);
      // The reply goes out before the signals that the discovery sets off.
      const int r = sd_bus_reply_method_return(m, "");
      if (first) {
        discovery_started();
      } else {
        // Scanning already runs, so Discovering does not change, but this client's filter may let
        // through devices that were hidden so far.
        for (auto& [address, d] : devices) {
          if (!d.exported && filter_matches(d.script)) export_device(d);
        }
      }
      return r;
    }
    if (member == "StopDiscovery") {
      if (!discovery_clients.contains(sender)) return reply_error(m, {"org.bluez.Error.Failed", "No discovery started"});
      // The first stop is still waiting; a second one must not overwrite its stored message.
      if (held_stops.contains(sender)) return reply_error(m, kBusy);
      // The last client's stop is answered once the controller has stopped scanning.
      if (hold_stops && discovery_clients.size() == 1) {
        // The reference keeps the call alive until answer_held_stops replies or the client leaves
        // the bus.
        held_stops[sender] = sd_bus_message_ref(m);
        return 1;
      }
      discovery_clients.erase(sender);
      const int r = sd_bus_reply_method_return(m, "");
      // Other clients keep the scan running; Discovering turns false only with the last one.
      if (discovery_clients.empty()) discovery_stopped();
      return r;
    }
    if (member == "RemoveDevice") {
      const char* path = nullptr;
      if (sd_bus_message_read(m, "o", &path) < 0) return reply_error(m, kInvalidArguments);
      DeviceRecord* d = device_at(path);
      if (d == nullptr) return reply_error(m, kDoesNotExist);
      remove(*d);
      return sd_bus_reply_method_return(m, "");
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member.c_str());
  }

  // Handles the calls on a Device1 object. Replies that have to wait are kept in the record and
  // sent by drop_link or end_pairing, in which case 1 is returned.
  int device_call(sd_bus_message* m, DeviceRecord& d, const std::string& member, const std::string& sender) {
    if (member == "Connect") {
      if (!powered) return reply_error(m, kNotReady);
      // Connecting twice succeeds at once and sends no signal.
      if (d.connected) return sd_bus_reply_method_return(m, "");
      if (d.pending_connect != nullptr) return reply_error(m, kConnectPending);
      if (d.script.connect_failure) return reply_error(m, *d.script.connect_failure);
      if (d.script.connect_hangs) {
        d.pending_connect = sd_bus_message_ref(m);
        return 1;
      }
      // The reply first: ServicesResolved follows the connection, as the client must expect.
      const int r = sd_bus_reply_method_return(m, "");
      connect(d);
      return r;
    }
    if (member == "Disconnect") {
      // Answers a Connect or Pair that is still waiting before the Disconnect itself gets its
      // reply.
      drop_link(d);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "Pair") {
      if (!powered) return reply_error(m, kNotReady);
      if (d.paired) return reply_error(m, kAlreadyExists);
      if (d.pending_pair != nullptr) return reply_error(m, kInProgress);
      if (d.script.connect_failure) return reply_error(m, *d.script.connect_failure);
      // Stored before anything else happens, because finish_pairing may already answer it within
      // this call.
      d.pending_pair = sd_bus_message_ref(m);
      d.pairing_generation++;
      // Pair brings up the link by itself, so a client need not call Connect first.
      connect(d);
      // Nobody is asked and nothing is answered until CancelPairing or the loss of the link ends
      // it.
      if (d.script.pairing.hangs) return 1;
      // Just Works in a bonding that Pair started is accepted without asking any agent.
      if (d.script.pairing.ask == PairingAsk::Confirmation) {
        ask_agent(d, sender);
      } else {
        finish_pairing(d);
      }
      // end_pairing has answered or will answer, even when pairing failed at once, so the call
      // counts as handled.
      return 1;
    }
    if (member == "CancelPairing") {
      // With no bonding pending (none started, or its keys have arrived) BlueZ removes the
      // kernel's keys of the device, while Device1 still says what it said.
      if (d.pending_pair == nullptr || d.paired) {
        d.keys_purged = true;
        return reply_error(m, kDoesNotExist);
      }
      end_pairing(d, kCanceled);
      return sd_bus_reply_method_return(m, "");
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member.c_str());
  }

  // Reads WriteValue's options, which follow the bytes in the message, and returns the "type"
  // entry if there is one. `r` turns negative on a malformed message; other options are passed
  // over.
  static std::optional<std::string> read_write_type(sd_bus_message* m, int& r) {
    std::optional<std::string> type;
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      r = sd_bus_message_read_basic(m, 's', &key);
      if (r < 0) break;
      if (std::string(key) == "type") {
        const char* value = nullptr;
        r = sd_bus_message_read(m, "v", "s", &value);
        if (r >= 0) type = value;
      } else {
        r = sd_bus_message_skip(m, "v");
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return type;
  }

  int characteristic_call(sd_bus_message* m, CharacteristicRecord& c, const std::string& member,
                          const std::string& sender) {
    DeviceRecord& d = devices.at(c.device);
    if (member == "WriteValue") {
      // Points into the message without a copy, so it is good only as long as the message is.
      const void* data = nullptr;
      std::size_t size = 0;
      int r = sd_bus_message_read_array(m, 'y', &data, &size);
      std::optional<std::string> type;
      if (r >= 0) type = read_write_type(m, r);
      if (r < 0) return reply_error(m, kInvalidArguments);
      if (!d.connected) return reply_error(m, kNotConnected);
      if (c.pending_write != nullptr) return reply_error(m, kInProgress);
      // Only an explicit "command" counts; a write without a type is treated as a request.
      const bool command = type == "command";
      // "request" is sent whatever the properties say; the phone refuses what it cannot write.
      if (command && !has_flag(c.script, "write-without-response")) return reply_error(m, kNotSupported);
      // A request is refused as the phone would do it, with ATT error 0x03 and so "Write not
      // permitted", while a command above fails as not supported.
      if (!command && !has_flag(c.script, "write")) return reply_error(m, att_error(0x03));
      if (auto refusal = d.refusals.find(c.script.uuid); refusal != d.refusals.end()) {
        return reply_error(m, refusal->second);
      }
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      // Copies the bytes, since the record outlives the message.
      Write write{c.device, c.script.uuid, Bytes(bytes, bytes + size), type.value_or("")};
      // Holding delays only the answer; the write is reported below all the same. The answer comes
      // from FakeBluez::hold_writes, or as an error when the link goes.
      if (c.hold_writes) {
        c.pending_write = sd_bus_message_ref(m);
        r = 1;
      } else {
        r = sd_bus_reply_method_return(m, "");
      }
      // An observer takes the place of the queue: while one is set, next_write does not see these
      // writes.
      if (observer.write) {
        observer.write(write);
      } else {
        {
          std::lock_guard lock(record_mutex);
          writes.push_back(std::move(write));
        }
        write_arrived.notify_all();
      }
      return r;
    }
    if (member == "ReadValue") {
      if (!has_flag(c.script, "read")) return reply_error(m, kNotSupported);
      // export_gatt gives each characteristic a Value of type Bytes, so neither the pointer nor
      // the variant's type needs a check. The value read is the last one set in the tree.
      const auto& value = std::get<Bytes>(*tree->get(c.path, kCharacteristic, "Value"));
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', value.data(), value.size());
      if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r;
    }
    if (member == "AcquireNotify") {
      if (!has_flag(c.script, "notify") || !c.script.acquire_notify) return reply_error(m, kNotSupported);
      if (!d.connected) return reply_error(m, kNotConnected);
      // One holder at a time: an existing socket or a StartNotify session blocks a new one.
      if (c.socket >= 0 || c.notifying) return reply_error(m, kNotifyAcquired);
      int pair[2];
      // SOCK_SEQPACKET keeps packet boundaries, so each value sent arrives as one read.
      // Non-blocking, so that neither end can stall.
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return reply_error(m, {"org.bluez.Error.Failed", "socketpair failed"});
      }
      const std::uint16_t mtu = d.script.mtu;
      const int r = sd_bus_reply_method_return(m, "hq", pair[1], mtu);
      ::close(pair[1]);  // the reply holds its own copy
      c.socket = pair[0];
      // Pointers to entries of a std::map stay valid while others come and go, and the watch is
      // removed by release_socket before the record itself is erased.
      CharacteristicRecord* record = &c;
      loop->watch(
          c.socket, [] { return static_cast<short>(0); },
          [this, record](short revents) {
            if (revents & (POLLHUP | POLLERR)) release_socket(*record);
          });
      tree->set(c.path, kCharacteristic, {{"NotifyAcquired", true}});
      return r;
    }
    if (member == "StartNotify") {
      // Refused while the socket is out, so a value never has to go both ways.
      if (c.socket >= 0) return reply_error(m, kNotifyAcquired);
      if (!can_notify(c.script)) return reply_error(m, kNotSupported);
      // While disconnected BlueZ answers at once and subscribes when the link is back.
      c.notifying = true;
      const int r = sd_bus_reply_method_return(m, "");
      tree->set(c.path, kCharacteristic, {{"Notifying", true}});
      return r;
    }
    if (member == "StopNotify") {
      if (!c.notifying) return reply_error(m, {"org.bluez.Error.Failed", "No notify session started"});
      c.notifying = false;
      const int r = sd_bus_reply_method_return(m, "");
      tree->set(c.path, kCharacteristic, {{"Notifying", false}});
      return r;
    }
    (void)sender;
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s", member.c_str());
  }

  // A client that leaves the bus loses its agent and its discovery, as BlueZ tracks them.
  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // An owner that is not empty means that a name was taken or handed over; only a name that
    // vanished needs cleaning up. The maps are keyed by unique names, so the loss of another name
    // finds nothing to erase.
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || new_owner[0] != '\0') return 0;
    state.agents.erase(name);
    state.filters.erase(name);
    if (auto held = state.held_stops.find(name); held != state.held_stops.end()) {
      // The caller is gone, so its held stop is dropped without an answer.
      sd_bus_message_unref(held->second);
      state.held_stops.erase(held);
    }
    // erase counts what it removed, so the scan ends only if this client was discovering and was
    // the last to do so.
    if (state.discovery_clients.erase(name) > 0 && state.discovery_clients.empty()) state.discovery_stopped();
    return 0;
  }

  // Puts the fake on the bus and returns an empty text, or what went wrong. It runs as one piece
  // of work on the loop's thread, so no client call is dispatched before the tree exists.
  std::string start_bus() {
    std::string failure;
    loop->run([&] {
      // A fallback at the root receives the calls for all paths, so objects that come and go need
      // no registration of their own; dispatch looks them up.
      int r = sd_bus_add_fallback(bus(), &object_slot, "/", on_message, this);
      if (r >= 0) {
        r = sd_bus_match_signal(bus(), &owner_slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, this);
      }
      // Requested after the handlers are in place, since clients can address org.bluez from here
      // on.
      if (r >= 0) r = sd_bus_request_name(bus(), kBluezName, 0);
      if (r < 0) {
        failure = "export org.bluez: " + bus_errno_text(r);
        return;
      }
      tree = std::make_unique<ObjectTree>(bus());
      // The agent manager stands apart from the adapter, so clients can register agents while no
      // adapter is present.
      tree->add("/org/bluez", {{kAgentManager, {}}});
      if (adapter_present) tree->add(kAdapterPath, adapter_interfaces());
    });
    return failure;
  }

  // Looks up by scripted address and also finds hidden devices. Use it on the bus thread only.
  DeviceRecord* device(const std::string& address) {
    auto found = devices.find(address);
    return found == devices.end() ? nullptr : &found->second;
  }

  // Whether the client holds the characteristic's notifications: through AcquireNotify, or
  // through either that or StartNotify when `or_started`.
  bool characteristic_holds(const std::string& address, const std::string& uuid, bool or_started) {
    bool on = false;
    loop->run([&] {
      if (DeviceRecord* d = device(address)) {
        auto c = d->characteristics.find(uuid);
        // A characteristic that is not exported has no record and counts as not held.
        on = c != d->characteristics.end() && (c->second.socket >= 0 || (or_started && c->second.notifying));
      }
    });
    return on;
  }
};

// Applies the options before anything runs, then starts the private bus, connects the loop to it
// and exports the objects. Each step needs the one before. On a failure the partly filled State is
// destroyed, which undoes what was done.
std::expected<std::unique_ptr<FakeBluez>, std::string> FakeBluez::start(Options options) {
  auto state = std::make_unique<State>();
  state->options = options;
  state->adapter_present = options.adapter;
  state->powered = options.powered;
  state->power_state = options.powered ? "on" : "off";
  auto daemon = PrivateBus::start();
  if (!daemon) return std::unexpected(daemon.error());
  state->daemon = std::move(*daemon);
  auto loop = BusLoop::connect(state->daemon->address());
  if (!loop) return std::unexpected(loop.error());
  state->loop = std::move(*loop);
  if (std::string failure = state->start_bus(); !failure.empty()) return std::unexpected(failure);
  return std::unique_ptr<FakeBluez>(new FakeBluez(std::move(state)));
}

FakeBluez::FakeBluez(std::unique_ptr<State> state) : state_(std::move(state)) {}
FakeBluez::~FakeBluez() = default;

const std::string& FakeBluez::address() const { return state_->daemon->address(); }

void FakeBluez::set_adapter_present(bool present) {
  State& s = *state_;
  s.loop->run([&] {
    if (present == s.adapter_present) return;
    if (!present) {
      // Hides the devices before the adapter they hang under; their records, pairings included,
      // stay for its return.
      for (auto& [address, d] : s.devices) s.unexport(d);
      s.discovery_clients.clear();
      s.tree->remove_tree(kAdapterPath);
      s.adapter_present = false;
      return;
    }
    // Set first, because export_device refuses to work while the adapter is absent.
    s.adapter_present = true;
    s.tree->add(kAdapterPath, s.adapter_interfaces());
    for (auto& [address, d] : s.devices) {
      // Only paired devices are known again at once; others have to be discovered.
      if (d.paired) s.export_device(d);
    }
  });
}

void FakeBluez::set_powered(bool powered) {
  State& s = *state_;
  s.loop->run([&] { s.set_power(powered, powered ? "on" : "off"); });
}

void FakeBluez::set_power_state(const std::string& state) {
  State& s = *state_;
  s.loop->run([&] {
    // Without PowerState (Debian's bluetoothd) an rfkill block shows only as Powered false.
    if (!s.options.power_state) {
      s.set_power(state == "on", state);
      return;
    }
    // With PowerState only that property moves here: Powered, the links and the discovery stay as
    // they are until set_powered.
    s.power_state = state;
    s.tree->set(kAdapterPath, kAdapter, {{"PowerState", state}});
  });
}

void FakeBluez::add_device(DeviceScript device) {
  State& s = *state_;
  s.loop->run([&] {
    // Adding an address again replaces the phone. The old record is unexported first, which
    // answers its waiting calls and closes its sockets before it is erased.
    if (DeviceRecord* old = s.device(device.address)) {
      s.unexport(*old);
      s.devices.erase(device.address);
    }
    DeviceRecord& d = s.devices[device.address];
    d.path = device_path(device.address);
    d.paired = device.paired;
    // A device scripted as paired counts as bonded too, so it keeps its pairing when the link
    // drops.
    d.bonded = device.paired;
    d.script = std::move(device);
    // Paired devices are visible at once, others only if a running discovery lets them through.
    if (d.paired || s.filter_matches(d.script)) s.export_device(d);
  });
}

// Heard only while somebody discovers; otherwise it is lost, script and all. Fields that are not
// given keep their earlier values.
void FakeBluez::advertise(const std::string& address, const Advertisement& advertisement) {
  State& s = *state_;
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr || s.discovery_clients.empty()) return;
    if (advertisement.rssi) d->script.rssi = advertisement.rssi;
    if (advertisement.service_data) d->script.service_data = *advertisement.service_data;
    if (advertisement.name) d->script.name = advertisement.name;
    if (advertisement.uuids) d->script.uuids = *advertisement.uuids;
    // The updated script may match a filter it did not match before. An export lists all
    // properties, so no change signal is needed.
    if (!d->exported) {
      if (s.filter_matches(d->script)) s.export_device(*d);
      return;
    }
    Properties changes;
    if (advertisement.rssi) changes["RSSI"] = *advertisement.rssi;
    // An empty value is stored but not signalled, just as device_interfaces leaves empty ones out.
    if (advertisement.service_data && !advertisement.service_data->empty()) {
      changes["ServiceData"] = *advertisement.service_data;
    }
    if (advertisement.name) changes["Name"] = *advertisement.name;
    // Without an alias set by a client, the alias follows the advertised name.
    if (advertisement.name && !d->alias) changes["Alias"] = *advertisement.name;
    if (advertisement.uuids && !advertisement.uuids->empty()) changes["UUIDs"] = *advertisement.uuids;
    s.set_device(*d, changes);
  });
}

void FakeBluez::lose_rssi(const std::string& address) {
  State& s = *state_;
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr) return;
    // Removed from the script too, or the next start of discovery would bring the old value back.
    d->script.rssi.reset();
    if (d->exported) s.tree->erase(d->path, kDevice, "RSSI");
  });
}

void FakeBluez::restart(bool with_adapter) {
  State& s = *state_;
  // Both halves run as one piece of work, so no client call is dispatched between them; clients
  // see the name lose its owner and gain a new one.
  s.loop->run([&] {
    s.stop_daemon();
    s.start_daemon(with_adapter);
  });
}

void FakeBluez::stop_bluetoothd() {
  State& s = *state_;
  s.loop->run([&] { s.stop_daemon(); });
}

void FakeBluez::start_bluetoothd(bool with_adapter) {
  State& s = *state_;
  s.loop->run([&] { s.start_daemon(with_adapter); });
}

void FakeBluez::hold_listings(bool hold) {
  State& s = *state_;
  s.loop->run([&] {
    s.hold_listings = hold;
    if (hold) return;
    // Answers in the order of arrival with the objects as they are now, not as they were when the
    // client asked. This lets a test change something while a listing is under way.
    for (sd_bus_message* listing : std::exchange(s.held_listings, {})) {
      s.tree->reply_managed_objects(listing);
      sd_bus_message_unref(listing);
    }
  });
}

void FakeBluez::hold_discovery_stops(bool hold) {
  State& s = *state_;
  s.loop->run([&] {
    s.hold_stops = hold;
    // Letting go answers the waiting stops as completed, which also ends the scan if no other
    // client discovers.
    if (!hold) s.answer_held_stops(nullptr);
  });
}

// Sends `count` requests back to back without waiting for answers, for agents that must cope with
// several at once. They carry only the device path, so `member` has to be a method that takes just
// that. No pairing state is touched; the outcomes land in agent_answers.
void FakeBluez::ask_agent(const std::string& address, const std::string& member, int count) {
  State& s = *state_;
  s.loop->run([&] {
    const DeviceRecord* d = s.device(address);
    const Agent* agent = s.current_agent();
    if (d == nullptr || agent == nullptr) return;
    for (int i = 0; i < count; ++i) {
      s.record_agent_call(member);
      sd_bus_call_method_async(s.bus(), nullptr, agent->sender.c_str(), agent->path.c_str(), kAgent, member.c_str(),
                               State::on_agent_answer, &s, "o", d->path.c_str());
    }
  });
}

// Returns all answers since the start, in the order they came in; fewer than `count` if the guard
// ran out.
std::vector<std::string> FakeBluez::agent_answers(std::size_t count, std::chrono::milliseconds guard) {
  State& s = *state_;
  std::unique_lock lock(s.record_mutex);
  s.answer_arrived.wait_for(lock, guard, [&] { return s.agent_answers.size() >= count; });
  return s.agent_answers;
}

void FakeBluez::set_observer(Observer observer) {
  State& s = *state_;
  // Set on the bus thread, where the handlers read it without a lock.
  s.loop->run([&] { s.observer = std::move(observer); });
}

void FakeBluez::set_pairing(const std::string& address, PairingScript pairing) {
  State& s = *state_;
  s.loop->run([&] {
    // Read when it is needed: a ceremony still waiting for its agent ends by the new script.
    if (DeviceRecord* d = s.device(address)) d->script.pairing = std::move(pairing);
  });
}

void FakeBluez::resolve_services(const std::string& address) {
  State& s = *state_;
  s.loop->run([&] {
    if (DeviceRecord* d = s.device(address)) s.resolve(*d);
  });
}

void FakeBluez::set_services(const std::string& address, std::vector<ServiceScript> services) {
  State& s = *state_;
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr) return;
    if (!d->resolved) {
      // Noticed when the link is back: the objects are replaced as the services resolve.
      if (d->gatt_exported) {
        s.remove_gatt(*d);
        d->services_stale = false;
      }
      d->script.services = std::move(services);
      return;
    }
    // Has to come before the new table is stored, since the old one gives the paths to remove. The
    // link and ServicesResolved stay as they are, so clients learn of the change from removed and
    // added objects alone.
    s.remove_gatt(*d);
    d->script.services = std::move(services);
    s.export_gatt(*d);
    d->gatt_exported = true;
  });
}

void FakeBluez::set_mtu(const std::string& address, std::uint16_t mtu) {
  State& s = *state_;
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr) return;
    // Stored even without a link; the next resolution lists it. A socket acquired earlier was
    // handed out with the former MTU.
    d->script.mtu = mtu;
    if (!d->connected) return;
    for (auto& [uuid, c] : d->characteristics) s.tree->set(c.path, kCharacteristic, {{"MTU", mtu}});
  });
}

void FakeBluez::hold_writes(const std::string& address, const std::string& characteristic, bool hold) {
  State& s = *state_;
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr) return;
    auto c = d->characteristics.find(characteristic);
    if (c == d->characteristics.end()) return;
    // The flag lives in the characteristic's record, so it needs an exported characteristic and is
    // gone once the GATT objects are replaced.
    c->second.hold_writes = hold;
    if (!hold && c->second.pending_write != nullptr) {
      // Letting go answers the held write as a success.
      sd_bus_reply_method_return(c->second.pending_write, "");
      c->second.pending_write = sd_bus_message_unref(c->second.pending_write);
    }
  });
}

// Kept with the device and not with the characteristic, so a refusal can be set before the
// services are exported and survives their replacement. Without an error, writes are accepted
// again.
void FakeBluez::refuse_writes(const std::string& address, const std::string& characteristic,
                              std::optional<BluezError> error) {
  State& s = *state_;
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr) return;
    if (error) {
      d->refusals[characteristic] = *error;
    } else {
      d->refusals.erase(characteristic);
    }
  });
}

Delivery FakeBluez::notify(const std::string& address, const std::string& characteristic, const Bytes& value) {
  return notify_all(address, characteristic, {value});
}

Delivery FakeBluez::notify_all(const std::string& address, const std::string& characteristic,
                               const std::vector<Bytes>& values) {
  State& s = *state_;
  Delivery delivery = Delivery::Nobody;
  // All values go out in one piece of work, so no client call is handled between them. An unknown
  // device or characteristic leaves the result at Nobody.
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr) return;
    auto c = d->characteristics.find(characteristic);
    if (c != d->characteristics.end()) delivery = s.deliver(c->second, values);
  });
  return delivery;
}

void FakeBluez::release_notify(const std::string& address, const std::string& characteristic) {
  State& s = *state_;
  s.loop->run([&] {
    DeviceRecord* d = s.device(address);
    if (d == nullptr) return;
    auto c = d->characteristics.find(characteristic);
    // Closes the fake's end, so the client sees a hang-up while the link stays up.
    if (c != d->characteristics.end()) s.release_socket(c->second);
  });
}

void FakeBluez::disconnect(const std::string& address) {
  State& s = *state_;
  s.loop->run([&] {
    if (DeviceRecord* d = s.device(address)) s.drop_link(*d);
  });
}

void FakeBluez::remove_device(const std::string& address) {
  State& s = *state_;
  s.loop->run([&] {
    if (DeviceRecord* d = s.device(address)) s.remove(*d);
  });
}

// Takes the oldest write off the queue, waiting for one if need be; nullopt means that none came
// before the guard ran out.
std::optional<Write> FakeBluez::next_write(std::chrono::milliseconds guard) {
  State& s = *state_;
  std::unique_lock lock(s.record_mutex);
  if (!s.write_arrived.wait_for(lock, guard, [&] { return !s.writes.empty(); })) return std::nullopt;
  Write first = std::move(s.writes.front());
  s.writes.pop_front();
  return first;
}

std::optional<Write> FakeBluez::next_write_to(const std::string& characteristic, std::chrono::milliseconds guard) {
  State& s = *state_;
  std::unique_lock lock(s.record_mutex);
  auto find = [&] {
    return std::find_if(s.writes.begin(), s.writes.end(),
                        [&](const Write& w) { return w.characteristic == characteristic; });
  };
  if (!s.write_arrived.wait_for(lock, guard, [&] { return find() != s.writes.end(); })) return std::nullopt;
  // Searched again under the same lock that wait_for returned with, so the entry is still there.
  // Writes to other characteristics keep their place in the queue.
  auto found = find();
  Write write = std::move(*found);
  s.writes.erase(found);
  return write;
}

// Looks without waiting and without taking anything off the queue.
bool FakeBluez::write_waiting(const std::string& characteristic) {
  State& s = *state_;
  std::lock_guard lock(s.record_mutex);
  return std::any_of(s.writes.begin(), s.writes.end(),
                     [&](const Write& w) { return w.characteristic == characteristic; });
}

std::vector<Call> FakeBluez::calls() const {
  std::lock_guard lock(state_->record_mutex);
  return state_->calls;
}

// Counts by method name alone, over all objects, interfaces and clients, refused calls included.
std::size_t FakeBluez::call_count(const std::string& member) const {
  std::lock_guard lock(state_->record_mutex);
  return static_cast<std::size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                                [&](const Call& c) { return c.member == member; }));
}

// The last filter that was accepted, whichever client sent it; it is still reported after that
// client has left.
std::optional<DiscoveryFilter> FakeBluez::discovery_filter() const {
  std::lock_guard lock(state_->record_mutex);
  return state_->last_filter;
}

std::vector<std::string> FakeBluez::agent_calls() const {
  std::lock_guard lock(state_->record_mutex);
  return state_->agent_calls;
}

bool FakeBluez::discovering() const {
  bool on = false;
  // Asks on the bus thread, where the list is kept. A client whose stop is held still counts.
  state_->loop->run([&] { on = !state_->discovery_clients.empty(); });
  return on;
}

std::optional<FakeBluez::Agent> FakeBluez::agent() const {
  std::optional<Agent> found;
  state_->loop->run([&] {
    // Copies the agent, as the entry may be gone once the loop moves on.
    if (const Agent* agent = state_->current_agent()) found = *agent;
  });
  return found;
}

std::optional<DeviceState> FakeBluez::device_state(const std::string& address) const {
  std::optional<DeviceState> found;
  state_->loop->run([&] {
    if (const DeviceRecord* d = state_->device(address)) {
      // Taken in one go on the bus thread, so the fields belong to the same moment.
      found = DeviceState{d->exported, d->paired, d->bonded, d->trusted, d->connected, d->resolved, d->keys_purged};
    }
  });
  return found;
}

bool FakeBluez::notify_acquired(const std::string& address, const std::string& characteristic) const {
  return state_->characteristic_holds(address, characteristic, false);
}

bool FakeBluez::notifying(const std::string& address, const std::string& characteristic) const {
  return state_->characteristic_holds(address, characteristic, true);
}

}  // namespace palisor::testing::fake_bluez
