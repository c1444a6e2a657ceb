// A fake BlueZ 5.66 for tests, for what the real stack cannot be made to do (a bluetoothd that
// hangs, a lying bus peer, a time-out at a chosen step) and the rows that need no radio: a private dbus-daemon (in a 0700 temporary folder, everything
// allowed on its unix socket) on which the fake owns org.bluez and exports, from a thread of its
// own, what a BlueZ client of the companion's phone uses:
//   /                          org.freedesktop.DBus.ObjectManager (GetManagedObjects,
//                              InterfacesAdded, InterfacesRemoved)
//   /org/bluez                 org.bluez.AgentManager1 (RegisterAgent, RequestDefaultAgent,
//                              UnregisterAgent)
//   /org/bluez/hci0            org.bluez.Adapter1 (Address, Powered, PowerState when asked, Discovering;
//                              SetDiscoveryFilter, StartDiscovery, StopDiscovery, RemoveDevice)
//   …/dev_XX_XX_XX_XX_XX_XX    org.bluez.Device1 (Connect, Disconnect, Pair, CancelPairing)
//   …/serviceXXXX[/charYYYY[/descZZZZ]]  GattService1, GattCharacteristic1 (ReadValue,
//                              WriteValue, AcquireNotify, StartNotify, StopNotify), GattDescriptor1
// and org.freedesktop.DBus.Properties on every object (Get, GetAll, Set of Powered, Alias and
// Trusted, PropertiesChanged). During Pair it calls the caller's org.bluez.Agent1 (else the default
// one) for a numeric comparison (RequestConfirmation, Cancel). Errors are bluetoothd 5.66's names
// and messages.
//
// bluetoothd's own behaviour the fake keeps: a device that is neither paired nor already found is
// exported (InterfacesAdded) only while discovering, and only when the discovery filter's UUIDs
// are empty or one of them is among the device's; properties without a value are left out; the
// GATT objects are exported when the services first resolve and stay after a disconnect (only a
// service change replaces them), with no MTU listed while disconnected and none signalled at a
// later connection; a remote characteristic's Flags carry no encrypt-* entry; Bonded and then
// Paired are signalled as the keys arrive, before Pair answers, and a pairing without stored keys
// is forgotten at the disconnect; PowerState is left out unless asked for (Debian runs bluetoothd
// without experimental features); a notification goes through AcquireNotify's socket (one value a
// SOCK_SEQPACKET packet, dropped when the socket is full) when the client acquired it, else as a
// PropertiesChanged of Value after StartNotify; a second WriteValue while one is held is InProgress;
// a client's second StartDiscovery is InProgress "Operation already in progress".
//
// Every member function is thread-safe; the control calls return once the fake has applied them
// and sent its signals. Addresses are "AA:BB:CC:DD:EE:FF", UUIDs lower-case canonical text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor::testing::fake_bluez {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kAdapterPath[] = "/org/bluez/hci0";
inline constexpr char kClientCharacteristicConfiguration[] = "00002902-0000-1000-8000-00805f9b34fb";

// A D-Bus error as BlueZ answers it: "org.bluez.Error.<Name>" and its message.
struct BluezError {
  std::string name;
  std::string message;
  friend bool operator==(const BluezError&, const BluezError&) = default;
};
// "org.bluez.Error." + `short_name`, e.g. bluez_error("AuthenticationRejected", "Authentication Rejected").
BluezError bluez_error(const std::string& short_name, std::string message);
// What a remote WriteValue answers for an ATT error response with `code`, as bluetoothd maps it:
// NotPermitted "Read not permitted" (0x02), "Write not permitted" (0x03), "Not paired" (0x05,
// 0x0c, 0x0f); NotSupported (0x06); InvalidArguments "Invalid offset" (0x07), "Invalid Length"
// (0x0d); NotAuthorized (0x08); otherwise Failed "Operation failed with ATT error: 0x%02x".
BluezError att_error(std::uint8_t code);

// The object path BlueZ gives the device: kAdapterPath + "/dev_AA_BB_CC_DD_EE_FF".
std::string device_path(const std::string& address);

enum class PairingAsk : std::uint8_t { Nothing, Confirmation, Authorization };

// What Pair does. It connects first (as BlueZ does for an LE device); a numeric comparison
// (Confirmation) asks the caller's agent, else the default one, RequestConfirmation(device,
// passkey); Just Works (Authorization) and Nothing ask no agent, as bluetoothd accepts Just Works
// itself in a bonding that Pair started. The agent's refusal, its Canceled or no answer within
// 60 s fail Pair with AuthenticationFailed (Cancel is sent to a silent agent); CancelPairing
// with AuthenticationCanceled. Accepted: `failure` when set, else Bonded (unless `bonds` is false)
// and Paired become true and Pair succeeds, unless `answers_after_bonding` is false.
struct PairingScript {
  PairingAsk ask = PairingAsk::Confirmation;
  std::uint32_t passkey = 123456;
  std::optional<BluezError> failure;
  bool hangs = false;  // Pair never answers, until CancelPairing, Disconnect or RemoveDevice
  bool bonds = true;   // false: a pairing whose keys are not stored (Paired true, Bonded false)
  // false: Pair never answers once bonded, as 5.66 when a GATT discovery is running already.
  bool answers_after_bonding = true;
};

enum class Resolve : std::uint8_t { AtConnect, WhenTold, Never };  // WhenTold: resolve_services

struct CharacteristicScript {
  std::string uuid;
  std::vector<std::string> flags;  // "read", "write", "write-without-response", "notify", "indicate", …
  // Descriptor UUIDs; a characteristic with "notify" or "indicate" has the CCCD unless told.
  std::optional<std::vector<std::string>> descriptors;
  // False: the characteristic has no NotifyAcquired property and AcquireNotify is not supported,
  // as a BlueZ that does not offer it; notifications then need StartNotify.
  bool acquire_notify = true;
};

struct ServiceScript {
  std::string uuid;
  std::uint16_t handle = 0x0028;  // the characteristics and descriptors take the handles after it
  bool primary = true;
  std::vector<CharacteristicScript> characteristics;
};

struct DeviceScript {
  std::string address;
  std::string address_type = "random";  // "public" or "random"
  // The identity a private `address` resolves to once paired: Address and AddressType change, the
  // object path stays, until a restart brings the device back under its identity's path.
  std::optional<std::string> identity_address;
  std::string identity_type = "public";
  std::optional<std::string> name;      // also the Alias; without it the Alias is the address with '-'
  std::optional<std::int16_t> rssi = -60;
  std::map<std::string, Bytes> service_data;         // by UUID
  std::map<std::uint16_t, Bytes> manufacturer_data;  // by company id
  std::vector<std::string> uuids;                    // advertised service UUIDs
  bool paired = false;  // BlueZ knows it already: exported from the start, Paired, Bonded, no RSSI
  PairingScript pairing;
  std::optional<BluezError> connect_failure;  // e.g. ConnectionAttemptFailed "Page Timeout"
  bool connect_hangs = false;                 // Connect never answers, until Disconnect
  Resolve resolve = Resolve::AtConnect;
  std::vector<ServiceScript> services;
  std::uint16_t mtu = 185;  // the MTU property of its characteristics, AcquireNotify's mtu
};

// A WriteValue the fake accepted.
struct Write {
  std::string device;          // address
  std::string characteristic;  // UUID
  Bytes value;
  std::string type;  // the "type" option ("request", "command", "reliable"); empty when not given
  friend bool operator==(const Write&, const Write&) = default;
};

// A method call the fake received, in arrival order.
struct Call {
  std::string path;
  std::string interface;
  std::string member;
  std::string sender;
};

// The last SetDiscoveryFilter's options as read (each absent when not given).
struct DiscoveryFilter {
  std::optional<std::string> transport;
  std::optional<bool> duplicate_data;
  std::optional<std::vector<std::string>> uuids;
  std::vector<std::string> keys;  // every option's key, in the order given
};

struct DeviceState {
  bool exported = false;
  bool paired = false;
  bool bonded = false;
  bool trusted = false;
  bool connected = false;
  bool services_resolved = false;
  bool keys_purged = false;  // a CancelPairing without a bonding pending removed the kernel's keys
};

// How a notification reached the client.
enum class Delivery : std::uint8_t { Socket, Value, Nobody };

class FakeBluez {
 public:
  struct Options {
    bool adapter = true;
    bool powered = true;
    std::string adapter_address = "00:1A:7D:DA:71:13";
    bool power_state = false;  // export Adapter1.PowerState (bluetoothd with experimental features)
  };
  // Starts the bus and the fake; an error text when dbus-daemon or the bus failed.
  static std::expected<std::unique_ptr<FakeBluez>, std::string> start(Options options);
  static std::expected<std::unique_ptr<FakeBluez>, std::string> start() { return start(Options{}); }
  ~FakeBluez();  // ends the fake's thread, then the dbus-daemon
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // The private bus's address, and "DBUS_SYSTEM_BUS_ADDRESS=<address>" for a child's environment.
  const std::string& address() const;
  std::string env() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address(); }

  // The adapter appears (InterfacesAdded) or goes (its devices' and its own InterfacesRemoved).
  void set_adapter_present(bool present);
  // Powered and PowerState ("on"/"off") change together; off ends discovery and every connection.
  void set_powered(bool powered);
  // PowerState alone: "on", "off", "off-enabling", "on-disabling", "off-blocked"; without
  // PowerState, Powered follows ("on" or not), as an rfkill block shows on Debian.
  void set_power_state(const std::string& state);

  // A device around the adapter (see the class comment for when it is exported). A device with an
  // address that is there already is replaced.
  void add_device(DeviceScript device);
  // A later advertisement of the device, received only while discovering: the values given
  // replace the script's; an exported device signals those that differ (PropertiesChanged), one
  // not yet exported is exported when the filter lets it through.
  struct Advertisement {
    std::optional<std::int16_t> rssi;
    std::optional<std::map<std::string, Bytes>> service_data;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> uuids;
  };
  void advertise(const std::string& address, const Advertisement& advertisement);
  void advertise(const std::string& address, std::optional<std::int16_t> rssi,
                 std::optional<std::map<std::string, Bytes>> service_data = std::nullopt) {
    advertise(address, Advertisement{rssi, std::move(service_data), std::nullopt, std::nullopt});
  }
  // The device is no longer heard: RSSI left out (PropertiesChanged with RSSI invalidated).
  void lose_rssi(const std::string& address);
  // bluetoothd restarts as its clients see it: org.bluez is released and taken again at once (two
  // NameOwnerChanged), then answers GetManagedObjects anew. The new bluetoothd knows no discovery
  // session, discovery filter or agent of any client; links end; devices stay (bluetoothd stores
  // them), a paired phone with an identity listed under its identity address's path; a held
  // StopDiscovery fails with NoReply as bluetoothd goes. Without `with_adapter` the new
  // bluetoothd lists no adapter until set_adapter_present(true), as one whose controller is not
  // up yet.
  void restart(bool with_adapter = true);
  // The same in two steps, with as long a gap between them as the test wants, during which
  // org.bluez has no owner (a call to it fails with ServiceUnknown).
  void stop_bluetoothd();
  void start_bluetoothd(bool with_adapter = true);
  // While held, the last discovering client's StopDiscovery is answered only when the hold ends,
  // as bluetoothd answers once the controller has stopped scanning; until then the client is still
  // on the discovery list, and its StartDiscovery or another StopDiscovery is answered InProgress
  // "Operation already in progress".
  void hold_discovery_stops(bool hold);
  // While held, GetManagedObjects is answered only when the hold ends (with the objects then), as
  // a bluetoothd busy with its start: its other methods answer meanwhile.
  void hold_listings(bool hold);
  // Pair's behaviour from now on (a device that is paired already stays so).
  void set_pairing(const std::string& address, PairingScript pairing);
  // Resolves the services of a connected device whose script said WhenTold.
  void resolve_services(const std::string& address);
  // The phone's service table changes: the old GATT objects go, the new ones come (when resolved).
  void set_services(const std::string& address, std::vector<ServiceScript> services);
  // The MTU of the device's characteristics changes (PropertiesChanged of MTU on each, while
  // connected).
  void set_mtu(const std::string& address, std::uint16_t mtu);
  // Later WriteValue calls on the characteristic are held unanswered (a second one while one is
  // held answers InProgress); false answers the held one. A disconnect fails it with 0x0e.
  void hold_writes(const std::string& address, const std::string& characteristic, bool hold);
  // Later WriteValue calls on the characteristic fail with `error`; nothing: they succeed again.
  void refuse_writes(const std::string& address, const std::string& characteristic, std::optional<BluezError> error);
  // The phone notifies `value` (see Delivery); notify_all sends the values in order in one step.
  Delivery notify(const std::string& address, const std::string& characteristic, const Bytes& value);
  Delivery notify_all(const std::string& address, const std::string& characteristic, const std::vector<Bytes>& values);
  // BlueZ ends an acquired notification session of its own accord: the socket closed,
  // NotifyAcquired false, the device still connected.
  void release_notify(const std::string& address, const std::string& characteristic);
  // The phone drops the link: Connected and ServicesResolved false, the GATT objects kept,
  // acquired notification sockets closed, a pending Pair failed with AuthenticationCanceled.
  void disconnect(const std::string& address);
  // As the client's RemoveDevice does: disconnected, unpaired and InterfacesRemoved; a device
  // still around is found again by a later discovery.
  void remove_device(const std::string& address);

  // What the fake tells as it happens, on its own thread (the handlers must not wait; they may
  // call the fake). With `write` set, accepted writes go to it instead of the queue below.
  struct Observer {
    std::function<void(const Write&)> write;
    std::function<void(bool)> discovering;  // Discovering became true or false
  };
  void set_observer(Observer observer);

  // The client's next accepted write (in order), waiting at most `guard` (a guard against a hung
  // client, not a timing check).
  std::optional<Write> next_write(std::chrono::milliseconds guard = std::chrono::seconds(30));
  // The next accepted write to `characteristic`; earlier writes to others stay queued.
  std::optional<Write> next_write_to(const std::string& characteristic,
                                     std::chrono::milliseconds guard = std::chrono::seconds(30));
  // Whether a write to `characteristic` is queued now (does not wait).
  bool write_waiting(const std::string& characteristic);

  std::vector<Call> calls() const;
  // How many calls of `member` the fake received.
  std::size_t call_count(const std::string& member) const;
  std::optional<DiscoveryFilter> discovery_filter() const;
  bool discovering() const;
  // The registered agent's bus name and object path, and its capability.
  struct Agent {
    std::string sender;
    std::string path;
    std::string capability;
    bool default_agent = false;
  };
  std::optional<Agent> agent() const;
  // The fake's calls of the agent's methods, in order ("RequestConfirmation", "Cancel", …).
  std::vector<std::string> agent_calls() const;
  // As org.bluez, asks the registered agent `member` about the device `count` times at once,
  // outside any Pair; `member` takes the device alone ("RequestPasskey", "RequestPinCode",
  // "RequestAuthorization"). agent_answers() holds the answers in arrival order, "" for a
  // success and "<error name>: <message>" otherwise, waiting until there are `count` (at most
  // `guard`, a guard against a hung client).
  void ask_agent(const std::string& address, const std::string& member, int count);
  std::vector<std::string> agent_answers(std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(30));
  std::optional<DeviceState> device_state(const std::string& address) const;
  // Whether the client holds the characteristic's notifications through AcquireNotify, and
  // through either AcquireNotify or StartNotify.
  bool notify_acquired(const std::string& address, const std::string& characteristic) const;
  bool notifying(const std::string& address, const std::string& characteristic) const;

  struct State;

 private:
  explicit FakeBluez(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace palisor::testing::fake_bluez
