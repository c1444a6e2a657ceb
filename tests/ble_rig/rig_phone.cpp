/*
 * Plays the phone's script on a real BlueZ: it serves a GATT application, an advertisement and a
 * pairing agent over the system bus, and reports the desktop's scans and writes back to the phone.
 * play_line() and deliver() only post jobs; loop() runs them on one thread, in turn with the bus
 * callbacks, so both share the phone's state without a lock. The job queue and the answers a test
 * reads have mutexes. advertise() waits for a registration still under way.
 */
#include "rig_phone.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

namespace palisor::testing::rig {
namespace {

// The service and its characteristics lie below kRoot, where the constructor puts an object
// manager: bluetoothd asks that path for everything beneath it when the application is registered.
constexpr const char* kRoot = "/palisor/phone";
constexpr const char* kServicePath = "/palisor/phone/service0";
constexpr const char* kAdvertPath = "/palisor/phone/advert0";
constexpr const char* kAgentPath = "/palisor/phone/agent";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

int append_strings(sd_bus_message* reply, const std::vector<std::string>& strings) {
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& s : strings) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", s.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

std::string error_text(int r, const sd_bus_error& error) {
  if (error.name != nullptr) return fmt::format("{}: {}", error.name, error.message ? error.message : "");
  return std::strerror(-r);
}

}  // namespace

// Maps a scripted refusal to the D-Bus error that answers WriteValue. An application code (0x80 to
// 0x9f) travels as text in the message of Failed: 0x81 becomes Failed with "0x81". Four other
// codes have an error name of their own. The rest, such as 0x0e or a status other than 2, end as
// NotPermitted.
AppError app_error(int status, std::optional<int> att) {
  if (status == 2 && att) {
    if (*att >= 0x80 && *att <= 0x9f) return {"org.bluez.Error.Failed", fmt::format("0x{:02x}", *att)};
    if (*att == 0x06) return {"org.bluez.Error.NotSupported", "Not Supported"};
    if (*att == 0x07) return {"org.bluez.Error.InvalidOffset", "Invalid Offset"};
    if (*att == 0x08) return {"org.bluez.Error.NotAuthorized", "Not Authorized"};
    if (*att == 0x0d) return {"org.bluez.Error.InvalidValueLength", "Invalid Length"};
  }
  return {"org.bluez.Error.NotPermitted", "Not Permitted"};
}

// The bus is set up on the calling thread and loop() takes it over afterwards, because an sd_bus
// connection must not be used by two threads at once. start() comes last, when the queue, wake_
// and the thread are ready. If the bus cannot be reached, bus_ stays null and neither loop() nor
// start() runs.
RigPhone::RigPhone(const std::string& phone_env, Advertised advertised) : advertised_(advertised) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, kSystemBus);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    problem(std::string("the phone cannot reach the system bus: ") + std::strerror(-r));
    sd_bus_unref(bus);
    return;
  }
  bus_ = bus;
  // Nonblocking because loop() reads it after each poll, also when only the bus woke it and the
  // counter is zero.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sd_bus_add_object_manager(bus_, nullptr, kRoot);
  sd_bus_match_signal(bus_, nullptr, "org.bluez", kDesktopAdapter, "org.freedesktop.DBus.Properties",
                      "PropertiesChanged", &RigPhone::on_discovering, this);
  // A restarted bluetoothd knows nothing of the phone: everything is registered again.
  sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameOwnerChanged", &RigPhone::on_owner_changed, this);
  set_up_adapter(bus_);
  thread_ = std::thread([this] { loop(); });
  start(phone_env);
}

// Withdraws everything from bluetoothd on the loop's thread while that thread still serves the
// bus, then stops and joins the loop. The bus and wake_ are closed after the join, since the loop
// polls both.
RigPhone::~RigPhone() {
  stop();
  if (bus_ == nullptr) return;
  run([this](sd_bus* bus) {
    for (sd_bus_message* m : held_) sd_bus_message_unref(m);
    held_.clear();
    stop_advertising(bus);
    if (app_registered_) {
      sd_bus_call_method(bus, "org.bluez", kPhoneAdapter, "org.bluez.GattManager1", "UnregisterApplication", nullptr,
                         nullptr, "o", kRoot);
    }
    if (agent_exported_) {
      sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", nullptr, nullptr,
                         "o", kAgentPath);
    }
  });
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  sd_bus_flush_close_unref(bus_);
  ::close(wake_);
}

// Hands a job to the loop's thread. The job is queued before wake_ is written, so a wake-up finds
// it; a post between the swap and the poll leaves the counter above zero, and poll() returns at
// once.
void RigPhone::post(std::function<void(sd_bus*)> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

// Waits until the job has run, which keeps the locals captured by reference alive. Never call it
// from a job or a bus callback: the loop's thread would wait for itself.
void RigPhone::run(std::function<void(sd_bus*)> job) {
  std::promise<void> done;
  post([&](sd_bus* bus) {
    job(bus);
    done.set_value();
  });
  done.get_future().wait();
}

// One round runs the queued jobs, dispatches bus messages until none is left, flushes and sleeps
// until the bus or wake_ has something. Signals, method calls and asynchronous answers reach their
// callbacks inside sd_bus_process(), on this thread.
void RigPhone::loop() {
  while (!stopping_) {
    std::vector<std::function<void(sd_bus*)>> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      // Swapped out under the lock and run without it, so that a job can post another, which runs
      // in the next round.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job(bus_);
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) {
      problem(std::string("the phone's bus failed: ") + std::strerror(-r));
      return;
    }
    sd_bus_flush(bus_);
    std::uint64_t timeout = 0;
    sd_bus_get_timeout(bus_, &timeout);
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
    // Without a pending bus timeout the poll waits until something happens. With one, as for an
    // asynchronous call still unanswered, it wakes every 5 ms so that sd_bus_process() can notice
    // the timeout.
    int wait = -1;
    if (timeout != UINT64_MAX) wait = 5;
    ::poll(fds, 2, wait);
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
}

std::string RigPhone::registration() {
  std::lock_guard lock(seen_mutex_);
  return registration_;
}

// Member names in order of arrival, refused and hanging requests included, since on_agent() notes
// a call before it decides.
std::vector<std::string> RigPhone::agent_calls() {
  std::lock_guard lock(seen_mutex_);
  return agent_calls_;
}

// Advertising stops before the link is dropped, so that the desktop is not invited to connect
// again in between.
void RigPhone::leave() {
  run([this](sd_bus* bus) {
    stop_advertising(bus);
    disconnect_desktop(bus);
  });
}

void RigPhone::come_back() {
  run([this](sd_bus* bus) { advertise(bus); });
}

void RigPhone::set_up_adapter(sd_bus* bus) {
  // The phone's adapter accepts bonds and carries the phone's name (its GAP name).
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_set_property(bus, "org.bluez", kPhoneAdapter, "org.bluez.Adapter1", "Pairable", &error, "b", 1);
  if (r >= 0) r = sd_bus_set_property(bus, "org.bluez", kPhoneAdapter, "org.bluez.Adapter1", "Alias", &error, "s", name_.c_str());
  if (r < 0) problem("hci1's Pairable and Alias: " + error_text(r, error));
  sd_bus_error_free(&error);
}

// An empty new owner means bluetoothd is gone, and its discovery with it: discovering_ is cleared
// so that the next scan counts as a change. With a new owner the adapter is set up again, then the
// agent, application and advertisement, as far as their flags say they were in use.
int RigPhone::on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<RigPhone*>(userdata);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || std::strcmp(name, "org.bluez") != 0) return 0;
  if (*after == '\0') {
    self->discovering_ = false;
    return 0;
  }
  sd_bus* bus = sd_bus_message_get_bus(m);
  self->set_up_adapter(bus);
  if (self->agent_exported_) {
    // register_agent() returns early when the capability is unchanged, so the remembered one is
    // taken out first.
    const std::string capability = std::exchange(self->agent_capability_, std::string());
    self->register_agent(bus, capability.c_str());
  }
  if (self->app_registered_) {
    // Cleared so that register_application() does not first unregister from a daemon that has just
    // started.
    self->app_registered_ = false;
    self->register_application();
  }
  if (self->advertising_) {
    // Cleared because advertise() returns when it is set. If the application was registered again
    // just above, advertise() only notes the wish, and the answer to that registration carries it
    // out.
    self->advertising_ = false;
    self->advertise(bus);
  }
  return 0;
}

// Turns the desktop adapter's Discovering property into the phone's "scan on" and "scan off". A
// value equal to discovering_ is dropped, so true followed by true sends one "scan on".
int RigPhone::on_discovering(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<RigPhone*>(userdata);
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0 || std::strcmp(interface, "org.bluez.Adapter1") != 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    if (std::strcmp(name, "Discovering") == 0) {
      int on = 0;
      sd_bus_message_read(m, "v", "b", &on);
      if (static_cast<bool>(on) != self->discovering_) {
        self->discovering_ = on;
        self->send(on ? "scan on" : "scan off");
      }
    } else {
      // An unwanted value has to be consumed too: sd_bus_message_exit_container() fails while
      // something in the container is unread.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

// --- The GATT application -------------------------------------------------------------------

int RigPhone::get_service(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                          sd_bus_error*) {
  if (std::strcmp(property, "UUID") == 0) return sd_bus_message_append(reply, "s", phone_service_uuid().c_str());
  return sd_bus_message_append(reply, "b", 1);  // Primary
}

int RigPhone::get_characteristic(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                 void* userdata, sd_bus_error*) {
  // Also called by sd-bus to fill a PropertiesChanged signal, so a field must be changed before
  // its signal is emitted.
  auto* c = static_cast<Characteristic*>(userdata);
  if (std::strcmp(property, "UUID") == 0) return sd_bus_message_append(reply, "s", c->uuid.c_str());
  if (std::strcmp(property, "Service") == 0) return sd_bus_message_append(reply, "o", kServicePath);
  if (std::strcmp(property, "Flags") == 0) return append_strings(reply, c->flags);
  if (std::strcmp(property, "Notifying") == 0) return sd_bus_message_append(reply, "b", c->notifying ? 1 : 0);
  return sd_bus_message_append_array(reply, 'y', c->value.data(), c->value.size());  // Value
}

int RigPhone::on_read(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Characteristic*>(userdata);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', c->value.data(), c->value.size());
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The refusal is checked before write_seen(), so a refused write is answered with its error and
// the phone hears nothing of it. The bytes are copied because data points into the message.
int RigPhone::on_write(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Characteristic*>(userdata);
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) {
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments", "unreadable value");
  }
  if (c->refusal) return sd_bus_reply_method_errorf(m, c->refusal->name.c_str(), "%s", c->refusal->message.c_str());
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  c->phone->write_seen(c->phone->device_id_, c->name, PhoneBytes(bytes, bytes + size));
  return sd_bus_reply_method_return(m, "");
}

// bluetoothd calls this when the desktop subscribes; deliver() sends notifications only while the
// flag is set.
int RigPhone::on_start_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Characteristic*>(userdata);
  c->notifying = true;
  sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), c->path.c_str(), kCharacteristicInterface, "Notifying",
                                 nullptr);
  return sd_bus_reply_method_return(m, "");
}

int RigPhone::on_stop_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Characteristic*>(userdata);
  c->notifying = false;
  sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), c->path.c_str(), kCharacteristicInterface, "Notifying",
                                 nullptr);
  return sd_bus_reply_method_return(m, "");
}

// Builds the service anew, so a later gatt line replaces the earlier table. The vtables are static
// because sd-bus keeps pointers to them for as long as the objects exist.
void RigPhone::export_application(bool data_out) {
  static const sd_bus_vtable service_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("UUID", "s", &RigPhone::get_service, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Primary", "b", &RigPhone::get_service, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable characteristic_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("UUID", "s", &RigPhone::get_characteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Service", "o", &RigPhone::get_characteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Flags", "as", &RigPhone::get_characteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Notifying", "b", &RigPhone::get_characteristic, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Value", "ay", &RigPhone::get_characteristic, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_METHOD("ReadValue", "a{sv}", "ay", &RigPhone::on_read, 0),
      SD_BUS_METHOD("WriteValue", "aya{sv}", "", &RigPhone::on_write, 0),
      SD_BUS_METHOD("StartNotify", "", "", &RigPhone::on_start_notify, 0),
      SD_BUS_METHOD("StopNotify", "", "", &RigPhone::on_stop_notify, 0),
      SD_BUS_VTABLE_END,
  };
  // The objects leave the bus before their Characteristic is destroyed, since each slot holds a
  // raw pointer to it. Refusals are carried over by name, so they outlive a replaced table.
  for (sd_bus_slot* slot : app_slots_) sd_bus_slot_unref(slot);
  app_slots_.clear();
  std::map<std::string, std::optional<AppError>> refusals;
  for (const auto& c : characteristics_) refusals[c->name] = c->refusal;
  characteristics_.clear();
  sd_bus_slot* slot = nullptr;
  sd_bus_add_object_vtable(bus_, &slot, kServicePath, "org.bluez.GattService1", service_vtable, this);
  app_slots_.push_back(slot);
  int index = 0;
  for (const PhoneCharacteristic& table : phone_characteristics()) {
    // A characteristic left out takes no number, so the paths stay consecutive: char0, char1 and
    // so on.
    if (table.name == "data_out" && !data_out) continue;
    auto c = std::make_unique<Characteristic>();
    c->phone = this;
    c->name = std::string(table.name);
    c->uuid = std::string(table.uuid);
    c->path = fmt::format("{}/char{}", kServicePath, index++);
    c->flags = table.flags;
    c->refusal = refusals[c->name];
    slot = nullptr;
    sd_bus_add_object_vtable(bus_, &slot, c->path.c_str(), kCharacteristicInterface, characteristic_vtable, c.get());
    app_slots_.push_back(slot);
    characteristics_.push_back(std::move(c));
  }
}

// An earlier registration is withdrawn first, so that bluetoothd reads the new table.
// app_registered_ is set as soon as the call is sent; registering_ covers the time until the
// answer and holds advertise() back.
void RigPhone::register_application() {
  if (app_registered_) {
    sd_bus_call_method(bus_, "org.bluez", kPhoneAdapter, "org.bluez.GattManager1", "UnregisterApplication", nullptr,
                       nullptr, "o", kRoot);
    app_registered_ = false;
  }
  // bluetoothd reads the application's objects before it answers, so the call is asynchronous.
  sd_bus_call_method_async(
      bus_, nullptr, "org.bluez", kPhoneAdapter, "org.bluez.GattManager1", "RegisterApplication",
      [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* self = static_cast<RigPhone*>(userdata);
        const sd_bus_error* e = sd_bus_message_get_error(m);
        const std::string answer = e ? fmt::format("{}: {}", e->name, e->message ? e->message : "") : "registered";
        if (e) self->problem("RegisterApplication: " + answer);
        {
          std::lock_guard lock(self->seen_mutex_);
          self->registration_ = answer;
        }
        // Has to drop before advertise() is called, which would otherwise put itself off again. An
        // advertisement held back starts after a failed registration too.
        self->registering_ = false;
        if (std::exchange(self->advertise_when_registered_, false)) self->advertise(sd_bus_message_get_bus(m));
        return 0;
      },
      this, "oa{sv}", kRoot, 0);
  app_registered_ = true;
  registering_ = true;
}

// --- The advertisement ----------------------------------------------------------------------

int RigPhone::get_advertisement(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                void* userdata, sd_bus_error*) {
  auto* self = static_cast<RigPhone*>(userdata);
  if (std::strcmp(property, "Type") == 0) return sd_bus_message_append(reply, "s", "peripheral");
  if (std::strcmp(property, "LocalName") == 0) return sd_bus_message_append(reply, "s", self->name_.c_str());
  if (std::strcmp(property, "Discoverable") == 0) return sd_bus_message_append(reply, "b", 1);
  std::vector<std::string> uuids;  // ServiceUUIDs
  if (self->advertised_ != Advertised::NameOnly) uuids.push_back(phone_service_uuid());
  return append_strings(reply, uuids);
}

int RigPhone::on_release(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

void RigPhone::advertise(sd_bus* bus) {
  // The name is advertised only where the row says so: without LocalName the advertisement holds
  // the flags and the service UUID alone.
  static const sd_bus_vtable with_name[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Type", "s", &RigPhone::get_advertisement, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ServiceUUIDs", "as", &RigPhone::get_advertisement, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("LocalName", "s", &RigPhone::get_advertisement, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Discoverable", "b", &RigPhone::get_advertisement, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("Release", "", "", &RigPhone::on_release, 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable without_name[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Type", "s", &RigPhone::get_advertisement, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ServiceUUIDs", "as", &RigPhone::get_advertisement, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Discoverable", "b", &RigPhone::get_advertisement, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("Release", "", "", &RigPhone::on_release, 0),
      SD_BUS_VTABLE_END,
  };
  // The flag is set as soon as the call is sent, so a repeated advert line asks bluetoothd
  // nothing.
  if (advertising_) return;
  // A phone's GATT server is there before it advertises: a desktop that connects at once (a bonded
  // one does) would otherwise read a database without the companion's service.
  if (registering_) {
    advertise_when_registered_ = true;
    return;
  }
  // The object stays exported between advertisements, so its vtable is chosen once. NameOnly keeps
  // the ServiceUUIDs property but answers it with an empty list.
  if (!adv_exported_) {
    sd_bus_add_object_vtable(bus, nullptr, kAdvertPath, "org.bluez.LEAdvertisement1",
                             advertised_ == Advertised::ServiceOnly ? without_name : with_name, this);
    adv_exported_ = true;
  }
  sd_bus_call_method_async(
      bus, nullptr, "org.bluez", kPhoneAdapter, "org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
      [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* self = static_cast<RigPhone*>(userdata);
        if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
          self->advertising_ = false;
          self->problem(fmt::format("RegisterAdvertisement: {}: {}", e->name, e->message ? e->message : ""));
        }
        return 0;
      },
      this, "oa{sv}", kAdvertPath, 0);
  advertising_ = true;
}

// The deferred wish is dropped even when nothing is being advertised: otherwise the answer to a
// registration under way would start an advertisement after the phone has left.
void RigPhone::stop_advertising(sd_bus* bus) {
  advertise_when_registered_ = false;
  if (!advertising_) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, "org.bluez", kPhoneAdapter, "org.bluez.LEAdvertisingManager1",
                                   "UnregisterAdvertisement", &error, nullptr, "o", kAdvertPath);
  if (r < 0) problem("UnregisterAdvertisement: " + error_text(r, error));
  sd_bus_error_free(&error);
  advertising_ = false;
}

void RigPhone::disconnect_desktop(sd_bus* bus) {
  // The desktop as hci1 knows it: every connected Device1 under hci1.
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", &error,
                             &reply, "");
  if (r < 0) {
    problem("GetManagedObjects: " + error_text(r, error));
    sd_bus_error_free(&error);
    return;
  }
  std::vector<std::string> connected;
  // The reply maps object paths to interfaces to properties, hence three nested loops. The paired
  // exits after an inner loop leave first its array, then the entry that held it.
  sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
  while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
    const char* path = nullptr;
    sd_bus_message_read(reply, "o", &path);
    const std::string object = path;
    sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
    while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
      const char* interface = nullptr;
      sd_bus_message_read(reply, "s", &interface);
      const bool device = std::strcmp(interface, "org.bluez.Device1") == 0;
      sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(reply, "s", &name);
        int on = 0;
        if (device && std::strcmp(name, "Connected") == 0 && sd_bus_message_read(reply, "v", "b", &on) >= 0) {
          // The slash keeps an adapter such as hci10 from matching the prefix of hci1.
          if (on && object.starts_with(std::string(kPhoneAdapter) + "/")) connected.push_back(object);
        } else {
          sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  // sd_bus_error_free() also resets error, so the next device starts with an empty one.
  for (const std::string& path : connected) {
    r = sd_bus_call_method(bus, "org.bluez", path.c_str(), "org.bluez.Device1", "Disconnect", &error, nullptr, "");
    if (r < 0) problem("Disconnect: " + error_text(r, error));
    sd_bus_error_free(&error);
  }
}

// --- The agent ------------------------------------------------------------------------------

int RigPhone::on_agent(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // One handler serves the whole agent vtable. Release and Cancel carry no device and are answered
  // first; the other methods begin with the device's path.
  auto* self = static_cast<RigPhone*>(userdata);
  const std::string member = sd_bus_message_get_member(m);
  {
    std::lock_guard lock(self->seen_mutex_);
    self->agent_calls_.push_back(member);
  }
  if (member == "Release" || member == "Cancel") return sd_bus_reply_method_return(m, "");
  const char* device = "";
  sd_bus_message_read(m, "o", &device);
  // Only the phone's own side of a pairing is the phone's to answer.
  if (!std::string_view(device).starts_with(std::string(kPhoneAdapter) + "/")) {
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.Rejected", "not the phone's adapter");
  }
  if (member == "RequestConfirmation" || member == "RequestAuthorization" || member == "AuthorizeService") {
    if (self->agent_hangs_) {
      // Neither accepted nor refused: the reference keeps the message until the destructor, and
      // returning 1 tells sd-bus it is handled, so no error reply is sent in its place.
      self->held_.push_back(sd_bus_message_ref(m));
      return 1;
    }
    // confirm_ decides on the bond alone; a service is authorized even when the script refuses
    // pairing.
    if (self->confirm_ || member == "AuthorizeService") return sd_bus_reply_method_return(m, "");
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.Rejected", "the phone refuses the bond");
  }
  return sd_bus_reply_method_errorf(m, "org.bluez.Error.Rejected", "the phone has no PIN");
}

// The capability steers what bluetoothd asks: with DisplayYesNo a numeric comparison arrives as
// RequestConfirmation, while NoInputNoOutput leaves no number to compare. It is fixed at
// registration, so a change means registering again; the exported object stays.
void RigPhone::register_agent(sd_bus* bus, const char* capability) {
  static const sd_bus_vtable agent_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Release", "", "", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("RequestPinCode", "o", "s", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("DisplayPinCode", "os", "", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("RequestPasskey", "o", "u", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("DisplayPasskey", "ouq", "", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("RequestConfirmation", "ou", "", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("RequestAuthorization", "o", "", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("AuthorizeService", "os", "", &RigPhone::on_agent, 0),
      SD_BUS_METHOD("Cancel", "", "", &RigPhone::on_agent, 0),
      SD_BUS_VTABLE_END,
  };
  if (agent_capability_ == capability) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (!agent_exported_) {
    sd_bus_add_object_vtable(bus, nullptr, kAgentPath, "org.bluez.Agent1", agent_vtable, this);
    agent_exported_ = true;
  } else {
    sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", nullptr, nullptr,
                       "o", kAgentPath);
  }
  int r = sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", &error,
                             nullptr, "os", kAgentPath, capability);
  if (r >= 0) {
    // A pairing the desktop starts is an incoming one for the phone's adapter, and for those
    // bluetoothd asks the default agent.
    r = sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent", &error,
                           nullptr, "o", kAgentPath);
  }
  if (r < 0) problem("the phone's agent: " + error_text(r, error));
  sd_bus_error_free(&error);
  agent_capability_ = capability;
}

// --- The phone's lines ----------------------------------------------------------------------

void RigPhone::play_line(std::string_view line) {
  std::string_view rest = line;
  const std::string head(next_phone_word(rest));
  const std::string words(rest);
  post([this, head, words](sd_bus* bus) {
    std::string_view rest = words;
    if (head == "adapter" || head == "radio") return;  // the rig's adapters are real
    // Handled before the id is compared, because an advert line names an address in that place.
    if (head == "advert") return advertise(bus);
    const std::string first(next_phone_word(rest));
    if (head == "device") {
      // For "device 0xa1b2c3 phone-1 Palisor" first holds the address, device_id_ becomes phone-1
      // and name_ Palisor. The adapter is set up again so that its Alias follows the name.
      device_id_ = std::string(next_phone_word(rest));
      if (!rest.empty()) name_ = std::string(rest);
      set_up_adapter(bus);
      return register_agent(bus, "DisplayYesNo");
    }
    // A device line has to come first, as it sets the id the lines below are compared with.
    if (first != device_id_) return problem("a line about an unknown device");
    if (head == "pairing") {
      const std::string_view kind = next_phone_word(rest);
      const auto status = phone_number<int>(next_phone_word(rest));
      if (!status || (kind != "-" && kind != "8") || (!rest.empty() && rest != "hang")) {
        return problem("pairing line the rig cannot play");
      }
      // Status 0 accepts the bond and others refuse it: "pairing phone-1 8 19" registers
      // DisplayYesNo and answers RequestConfirmation with Rejected.
      confirm_ = *status == 0;
      agent_hangs_ = rest == "hang";
      return register_agent(bus, kind == "-" ? "NoInputNoOutput" : "DisplayYesNo");
    }
    if (head == "gatt") {
      next_phone_word(rest);  // the handle: bluetoothd places the service itself
      next_phone_word(rest);  // the largest write: the link negotiates its MTU itself
      // With handle and size consumed, rest is empty or the trailing word. The objects are
      // exported before the registration because bluetoothd reads them during it.
      export_application(rest != "no_data_out");
      return register_application();
    }
    if (head == "mtu") return;  // the link negotiates its MTU itself
    if (head == "connection") {
      // Other than "down", the line makes the phone advertise, and connecting is left to the
      // desktop.
      if (rest == "down") return disconnect_desktop(bus);
      return advertise(bus);
    }
    if (head == "refuse") {
      const std::string name(next_phone_word(rest));
      const auto status = phone_number<int>(next_phone_word(rest));
      // "-" means no ATT code and is kept apart from a number that cannot be read, which is
      // reported.
      const std::optional<int> att = rest == "-" ? std::nullopt : phone_number<int>(rest);
      if (!status || (rest != "-" && !att)) return problem("malformed refuse line");
      for (auto& c : characteristics_) {
        // Reaches characteristics already exported, so the gatt line has to come before.
        if (c->name == name) c->refusal = app_error(*status, att);
      }
      return;
    }
    problem("a line the rig cannot play: " + head);
  });
}

// Uses the same queue as play_line(), so notifications keep their place among the script's lines.
// The lambda is mutable because the values are moved out of it.
void RigPhone::deliver(const std::string& device_id, const std::string& characteristic, std::vector<PhoneBytes> values) {
  post([this, device_id, characteristic, values = std::move(values)](sd_bus* bus) mutable {
    if (device_id != device_id_) return problem("notification for an unknown device");
    for (auto& c : characteristics_) {
      if (c->name != characteristic) continue;
      // One problem is reported for the whole batch, and none of its values is sent.
      if (!c->notifying) return problem("a notification on " + characteristic + " that the desktop did not subscribe to");
      for (PhoneBytes& value : values) {
        c->value = std::move(value);
        // Each change of Value is one notification bluetoothd sends.
        sd_bus_emit_properties_changed(bus, c->path.c_str(), kCharacteristicInterface, "Value", nullptr);
      }
      return;
    }
    problem("notification on an unknown characteristic");
  });
}

}  // namespace palisor::testing::rig
