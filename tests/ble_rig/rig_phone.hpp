// The phone stand-in of the Bluetooth rig: the simulated phone (tests/fixtures/sim_phone) played on
// the VM's second controller (hci1) through real bluetoothd, as a phone's companion app is seen by
// BlueZ: a GATT application with the companion's service (GattManager1.RegisterApplication), an
// LE advertisement of its name and/or service UUID (LEAdvertisingManager1), and the machine's
// default agent answering the numeric comparison as the phone's script says. The helper's writes
// come back to the phone as "write <device id> <characteristic> <hex>" lines, and "scan on"/"scan
// off" follow hci0's Discovering. Its own sd-bus connection is run by one thread; the phone's lines
// are played on it. Test thread only, apart from its own threads.
#pragma once

#include "phone_line_bridge.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing::rig {

inline constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";
inline constexpr const char* kDesktopAdapter = "/org/bluez/hci0";
inline constexpr const char* kPhoneAdapter = "/org/bluez/hci1";

// What the phone's advertisement carries.
enum class Advertised { NameAndService, NameOnly, ServiceOnly };

// A D-Bus error the phone's GATT application answers a write with.
struct AppError {
  std::string name;     // "org.bluez.Error.Failed", …
  std::string message;  // "0x80", …
};
// The application's answer for a refusal of the phone's script: an application ATT error
// (0x80-0x9f) as Failed with its code, 0x06/0x07/0x08/0x0d as the errors BlueZ maps to them, any
// other ATT code or status as NotPermitted (bluetoothd answers "write not permitted", 0x03).
AppError app_error(int status, std::optional<int> att);

class RigPhone : public PhoneLineBridge {
 public:
  // Connects to the system bus and to the phone's radio socket (`phone_env` is SimPhone::env()).
  RigPhone(const std::string& phone_env, Advertised advertised = Advertised::NameAndService);
  ~RigPhone();

  // Whether the bus connection came up (problems() says why not).
  bool on_bus() const { return bus_ != nullptr; }
  // Stops advertising and drops the link to the desktop: the phone is out of range.
  void leave();
  // Advertises again: the phone is back in range.
  void come_back();
  // The bus thread's view of the phone's GATT application registration ("" until it answers).
  std::string registration();
  // Agent calls the phone received ("RequestConfirmation", …), in order.
  std::vector<std::string> agent_calls();
  // Closes the phone's radio connection: a role of the phone waiting on it ends.
  void hang_up() { stop(); }
  // Runs `job` on the bus thread and waits for it.
  void run(std::function<void(sd_bus*)> job);

 private:
  struct Characteristic {
    RigPhone* phone;
    std::string name;
    std::string uuid;
    std::string path;
    std::vector<std::string> flags;
    PhoneBytes value;
    bool notifying = false;
    std::optional<AppError> refusal;
  };

  void play_line(std::string_view line) override;
  void deliver(const std::string& device_id, const std::string& characteristic, std::vector<PhoneBytes> values) override;

  // Runs `job` on the bus thread without waiting.
  void post(std::function<void(sd_bus*)> job);
  void loop();
  // On the bus thread:
  void set_up_adapter(sd_bus* bus);
  void export_application(bool data_out);
  void register_application();
  void advertise(sd_bus* bus);
  void stop_advertising(sd_bus* bus);
  void register_agent(sd_bus* bus, const char* capability);
  void disconnect_desktop(sd_bus* bus);

  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_discovering(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_agent(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_read(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_write(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_start_notify(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int on_stop_notify(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int get_characteristic(sd_bus* bus, const char* path, const char* interface, const char* property,
                                sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int get_service(sd_bus* bus, const char* path, const char* interface, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int get_advertisement(sd_bus* bus, const char* path, const char* interface, const char* property,
                               sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int on_release(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_ = nullptr;
  int wake_ = -1;  // eventfd: jobs are waiting
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::mutex jobs_mutex_;
  std::vector<std::function<void(sd_bus*)>> jobs_;

  // Bus thread only.
  Advertised advertised_;
  std::string device_id_;  // the phone's id in its lines
  std::string name_ = "Palisor";
  std::vector<std::unique_ptr<Characteristic>> characteristics_;
  std::vector<sd_bus_slot*> app_slots_;
  bool app_registered_ = false;
  bool advertising_ = false;
  // RegisterApplication asked and not yet answered: an advertisement waits for it (bus thread).
  bool registering_ = false;
  bool advertise_when_registered_ = false;
  bool adv_exported_ = false;
  bool agent_exported_ = false;
  std::string agent_capability_;
  bool confirm_ = true;
  bool agent_hangs_ = false;
  std::vector<sd_bus_message*> held_;  // agent requests never answered (a hanging ceremony)
  bool discovering_ = false;

  std::mutex seen_mutex_;
  std::string registration_;
  std::vector<std::string> agent_calls_;
};

}  // namespace palisor::testing::rig
