/*
 * Drives org.bluez over two client connections and turns replies and signals into plain strings
 * that a test can compare. Method calls go out on calls_ from the test's thread and block until
 * the answer comes. Signals and agent requests arrive on the BusLoop connection, whose thread runs
 * on_signal and on_agent. Both handlers append to a log under mutex_ and then notify arrived_, on
 * which the waiting methods sleep. The logs are never emptied, so a wait also finds what arrived
 * before it began.
 */
#include "bluez_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <stdexcept>

namespace palisor::testing::fake_bluez {
namespace {

constexpr char kBluez[] = "org.bluez";

// Writes two lower-case digits a byte without separators: the bytes 0x01 and 0xff give "01ff".
// With size 0 the text is empty and `data` is not read.
std::string hex(const void* data, std::size_t size) {
  std::string text;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

// Copies the texts out of `error`, so the caller can free it afterwards. A failure without an
// error name is called "errno", because ok() takes an empty name for success.
CallResult result_of(int r, const sd_bus_error& error) {
  if (r >= 0) return {};
  return {error.name != nullptr ? error.name : "errno", error.message != nullptr ? error.message : bus_errno_text(r)};
}

// Calls `m` (when `r`, the result of building it, is no failure) and frees it.
CallResult call_built(sd_bus* bus, sd_bus_message* m, int r) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // A timeout of 0 selects sd-bus's default; the null reply pointer means that the answer's body
  // is dropped.
  if (r >= 0) r = sd_bus_call(bus, m, 0, &error, nullptr);
  CallResult result = result_of(r, error);
  sd_bus_error_free(&error);
  // Also runs when creating the message failed: unref accepts null.
  sd_bus_message_unref(m);
  return result;
}

}  // namespace

// Peeks at the type, then consumes exactly that one value, recursing into variants, arrays and
// dict entries, so a caller that loops over a container stays in step with it. A variant holding
// the strings a and b gives "[a,b]". At the end of a container, or on a peek error, it returns "?"
// and consumes nothing.
std::string read_value_text(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return "?";
  switch (type) {
    case 'b': {
      // sd-bus stores a D-Bus boolean as an int; reading into a bool would write past it.
      int v = 0;
      sd_bus_message_read_basic(m, 'b', &v);
      return v ? "true" : "false";
    }
    case 'n': {
      std::int16_t v = 0;
      sd_bus_message_read_basic(m, 'n', &v);
      return std::to_string(v);
    }
    case 'q': {
      std::uint16_t v = 0;
      sd_bus_message_read_basic(m, 'q', &v);
      return std::to_string(v);
    }
    case 'u': {
      std::uint32_t v = 0;
      sd_bus_message_read_basic(m, 'u', &v);
      return std::to_string(v);
    }
    case 's':
    case 'o': {
      const char* v = nullptr;
      sd_bus_message_read_basic(m, type, &v);
      // The pointer belongs to the message; returning a std::string makes the copy that outlives
      // it.
      return v;
    }
    case 'v': {
      sd_bus_message_enter_container(m, 'v', contents);
      std::string text = read_value_text(m);
      sd_bus_message_exit_container(m);
      return text;
    }
    case 'a': {
      // For an array, `contents` is the element signature, such as "s" or "{sv}".
      const std::string inner = contents;
      // Byte arrays are taken in one block and shown as hex, not as a list of elements.
      if (inner == "y") {
        const void* data = nullptr;
        std::size_t size = 0;
        sd_bus_message_read_array(m, 'y', &data, &size);
        return hex(data, size);
      }
      sd_bus_message_enter_container(m, 'a', contents);
      const bool dict = inner.starts_with("{");
      std::string text = dict ? "{" : "[";
      bool first = true;
      // At the end of the array the call answers above 0, on an error below 0; both leave the
      // loop.
      while (sd_bus_message_at_end(m, false) == 0) {
        if (!first) text += ",";
        first = false;
        if (dict) {
          // Entering a dict entry needs its signature without the braces: "{sv}" becomes "sv".
          sd_bus_message_enter_container(m, 'e', inner.substr(1, inner.size() - 2).c_str());
          // The key is read in a statement of its own, as it comes first in the message and the
          // operands of one expression have no fixed order.
          const std::string key = read_value_text(m);
          text += key + ":" + read_value_text(m);
          sd_bus_message_exit_container(m);
        } else {
          text += read_value_text(m);
        }
      }
      sd_bus_message_exit_container(m);
      return text + (dict ? "}" : "]");
    }
    default:
      // Skips one complete value of a type not handled above, so that the enclosing container can
      // still be read to its end and left.
      sd_bus_message_skip(m, nullptr);
      return "?";
  }
}

BluezClient::BluezClient(const std::string& address) {
  int r = sd_bus_new(&calls_);
  // Each step runs only if the one before succeeded, so the exception names the first failure.
  if (r >= 0) r = sd_bus_set_address(calls_, address.c_str());
  // Makes sd_bus_start introduce the connection to the bus daemon with Hello, which gives it its
  // unique name.
  if (r >= 0) r = sd_bus_set_bus_client(calls_, 1);
  // Descriptor passing has to be agreed on before the start; acquire_notify receives its socket
  // this way.
  if (r >= 0) r = sd_bus_negotiate_fds(calls_, 1);
  if (r >= 0) r = sd_bus_start(calls_);
  if (r < 0) throw std::runtime_error("client bus: " + bus_errno_text(r));
  auto loop = BusLoop::connect(address);
  if (!loop) throw std::runtime_error(loop.error());
  loop_ = std::move(*loop);
  // The match is added on the loop's thread, which owns the connection. run waits for it, so the
  // subscription was attempted before the constructor returns and later signals are not missed by
  // a race.
  loop_->run([this] {
    sd_bus_add_match(loop_->bus(), &match_, "type='signal',sender='org.bluez'", on_signal, this);
  });
}

// Slots and kept messages belong to the loop's connection, so they are released on its thread
// while it still runs. Resetting loop_ then joins the thread, after which no handler can touch the
// logs. calls_ belongs to the test's thread and is closed here.
BluezClient::~BluezClient() {
  loop_->run([this] {
    for (sd_bus_message* m : ignored_) sd_bus_message_unref(m);
    sd_bus_slot_unref(match_);
    sd_bus_slot_unref(agent_);
  });
  loop_.reset();
  sd_bus_flush_close_unref(calls_);
}

// Runs on the loop's thread. It decodes the message before taking the lock, so readers wait only
// for the push. It returns 0, which lets further handlers see the signal too.
int BluezClient::on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& client = *static_cast<BluezClient*>(userdata);
  Signal signal{sd_bus_message_get_path(m), sd_bus_message_get_interface(m), sd_bus_message_get_member(m), "", {}};
  // Both signals name the object in their first argument, while the message's own path is the
  // object manager's. The rest of the body is not read.
  if (signal.member == "InterfacesAdded" || signal.member == "InterfacesRemoved") {
    const char* object = nullptr;
    sd_bus_message_read_basic(m, 'o', &object);
    signal.object = object;
  } else if (signal.member == "PropertiesChanged") {
    // The body is the interface, the changed properties and the invalidated names; the last part
    // is not recorded.
    const char* interface = nullptr;
    sd_bus_message_read_basic(m, 's', &interface);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering answers 0 once the array has no further entry, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      sd_bus_message_read_basic(m, 's', &name);
      // Consumes the whole variant, as sd-bus refuses to leave an entry that is not read to its
      // end.
      signal.changed[name] = read_value_text(m);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
  }
  {
    std::lock_guard lock(client.mutex_);
    client.signals_.push_back(std::move(signal));
  }
  client.arrived_.notify_all();
  return 0;
}

// Logs the request first and answers afterwards, so a test can see a request that is still
// unanswered. Cancel and Release get an empty reply whatever answer_ says. A return value of 0
// means "not handled", a positive one "handled".
int BluezClient::on_agent(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& client = *static_cast<BluezClient*>(userdata);
  if (!sd_bus_message_is_method_call(m, "org.bluez.Agent1", nullptr)) return 0;
  std::string request = sd_bus_message_get_member(m);
  // Keeps the bare name for the comparisons below, as `request` grows by its arguments.
  const std::string member = request;
  if (member == "RequestConfirmation" || member == "RequestAuthorization") {
    const char* device = nullptr;
    sd_bus_message_read_basic(m, 'o', &device);
    request += std::string(" ") + device;
    if (member == "RequestConfirmation") {
      std::uint32_t passkey = 0;
      sd_bus_message_read_basic(m, 'u', &passkey);
      // The passkey is written as a plain number without padding: 42 stays "42", not "000042".
      request += " " + std::to_string(passkey);
    }
  }
  {
    std::lock_guard lock(client.mutex_);
    client.agent_requests_.push_back(request);
  }
  client.arrived_.notify_all();
  if (member == "Cancel" || member == "Release") return sd_bus_reply_method_return(m, "");
  switch (client.answer_) {
    case AgentAnswer::Accept:
      return sd_bus_reply_method_return(m, "");
    case AgentAnswer::Reject:
      return sd_bus_reply_method_errorf(m, "org.bluez.Error.Rejected", "Rejected by the user");
    case AgentAnswer::Ignore:
      // The extra reference keeps the call until the destructor. Returning 1 marks it as handled,
      // or sd-bus would answer it with an error itself.
      client.ignored_.push_back(sd_bus_message_ref(m));
      return 1;
  }
  return 0;
}

// Walks the nested dictionaries level by level, entering and leaving each container in step. A
// failed call gives an empty map, which looks the same as a listing without objects.
ManagedObjects BluezClient::managed_objects() {
  ManagedObjects objects;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(calls_, kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", &error,
                         &reply, "") < 0) {
    sd_bus_error_free(&error);
    return objects;
  }
  sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
  while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
    const char* path = nullptr;
    sd_bus_message_read_basic(reply, 'o', &path);
    // Creates the entry even if nothing follows, so an object without interfaces, or an interface
    // without properties, still shows up as a key.
    auto& interfaces = objects[path];
    sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
    while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
      const char* interface = nullptr;
      sd_bus_message_read_basic(reply, 's', &interface);
      auto& properties = interfaces[interface];
      sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read_basic(reply, 's', &name);
        properties[name] = read_value_text(reply);
        sd_bus_message_exit_container(reply);
      }
      // Leaves the property array and then the interface's entry; the pair further down does the
      // same one level up.
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  return objects;
}

// Any D-Bus error, such as an unknown object or property, gives nullopt. The text does not tell
// types apart: the boolean true and the string "true" read alike.
std::optional<std::string> BluezClient::get(const std::string& path, const std::string& interface,
                                            const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(calls_, kBluez, path.c_str(), "org.freedesktop.DBus.Properties", "Get", &error,
                                   &reply, "ss", interface.c_str(), name.c_str());
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  std::string text = read_value_text(reply);
  sd_bus_message_unref(reply);
  return text;
}

CallResult BluezClient::call(const std::string& path, const std::string& interface, const std::string& member) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(calls_, kBluez, path.c_str(), interface.c_str(), member.c_str(), &error, nullptr, "");
  CallResult result = result_of(r, error);
  sd_bus_error_free(&error);
  return result;
}

CallResult BluezClient::call_object(const std::string& path, const std::string& interface, const std::string& member,
                                    const std::string& object) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(calls_, kBluez, path.c_str(), interface.c_str(), member.c_str(), &error, nullptr,
                                   "o", object.c_str());
  CallResult result = result_of(r, error);
  sd_bus_error_free(&error);
  return result;
}

// Options not given are left out of the dictionary altogether, so with no option set an empty
// filter is sent.
CallResult BluezClient::set_discovery_filter(const std::optional<std::string>& transport,
                                             std::optional<bool> duplicate_data, const std::vector<std::string>& uuids) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(calls_, &m, kBluez, "/org/bluez/hci0", "org.bluez.Adapter1",
                                         "SetDiscoveryFilter");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && transport) r = sd_bus_message_append(m, "{sv}", "Transport", "s", transport->c_str());
  // A boolean passes through the variable arguments as an int, the form sd-bus expects.
  if (r >= 0 && duplicate_data) r = sd_bus_message_append(m, "{sv}", "DuplicateData", "b", int(*duplicate_data));
  if (r >= 0 && !uuids.empty()) {
    // Built by hand, since the variadic append would need the number of UUIDs at compile time.
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', "UUIDs");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const std::string& uuid : uuids) {
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', uuid.c_str());
    }
    // Closes the string array, the variant and the dict entry, in that order; the outer array is
    // closed below.
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return call_built(calls_, m, r);
}

CallResult BluezClient::write_value(const std::string& characteristic_path, const std::vector<std::uint8_t>& value,
                                    const std::string& type) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(calls_, &m, kBluez, characteristic_path.c_str(),
                                         "org.bluez.GattCharacteristic1", "WriteValue");
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
  // The 1 is the number of dict entries that follow; the type is sent even if it is empty.
  if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "type", "s", type.c_str());
  return call_built(calls_, m, r);
}

// The caller owns the returned descriptor and has to close it.
std::pair<CallResult, std::optional<std::pair<int, std::uint16_t>>> BluezClient::acquire_notify(
    const std::string& path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(calls_, kBluez, path.c_str(), "org.bluez.GattCharacteristic1", "AcquireNotify",
                                   &error, &reply, "a{sv}", 0);
  CallResult result = result_of(r, error);
  sd_bus_error_free(&error);
  if (r < 0) return {result, std::nullopt};
  int fd = -1;
  std::uint16_t mtu = 0;
  sd_bus_message_read(reply, "hq", &fd, &mtu);
  // The received descriptor belongs to the reply and is closed with it, so it is duplicated before
  // the unref. The 3 is the lowest number the copy may get, which keeps it clear of the standard
  // streams.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  return {result, std::pair{own, mtu}};
}

// Runs as one piece of work on the loop's thread, where on_agent also reads answer_, so that field
// needs no lock. The object is exported before it is registered, so a request that follows finds
// it.
CallResult BluezClient::register_agent(const std::string& path, const std::string& capability, AgentAnswer answer) {
  CallResult result;
  loop_->run([&] {
    answer_ = answer;
    sd_bus* bus = loop_->bus();
    sd_bus_add_object(bus, &agent_, path.c_str(), on_agent, this);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, kBluez, "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", &error, nullptr,
                               "os", path.c_str(), capability.c_str());
    // The agent becomes the default only once it is registered; the result describes the first
    // call that failed.
    if (r >= 0) {
      r = sd_bus_call_method(bus, kBluez, "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent", &error,
                             nullptr, "o", path.c_str());
    }
    result = result_of(r, error);
    sd_bus_error_free(&error);
  });
  return result;
}

std::vector<std::string> BluezClient::agent_requests() {
  std::lock_guard lock(mutex_);
  return agent_requests_;
}

std::vector<Signal> BluezClient::signals() {
  std::lock_guard lock(mutex_);
  return signals_;
}

// Each wake-up scans the whole log again, so `found` is cleared first or earlier matches would
// count twice. With count 2 and the signals A, B, A, a match on A is done at the third. `match`
// runs with mutex_ held and must not call back into the client's logs.
std::vector<Signal> BluezClient::wait_signals(const std::function<bool(const Signal&)>& match, std::size_t count,
                                             std::chrono::milliseconds guard) {
  std::unique_lock lock(mutex_);
  std::vector<Signal> found;
  arrived_.wait_for(lock, guard, [&] {
    found.clear();
    for (const Signal& s : signals_) {
      if (match(s)) found.push_back(s);
      if (found.size() == count) return true;
    }
    return false;
  });
  return found;
}

std::optional<Signal> BluezClient::wait_signal(const std::string& member, const std::string& path,
                                               std::optional<std::pair<std::string, std::string>> change,
                                               std::chrono::milliseconds guard) {
  std::vector<Signal> found = wait_signals(
      [&](const Signal& s) {
        // InterfacesAdded and InterfacesRemoved carry the wanted path in `object`, other signals
        // in `path`; either one counts.
        if (s.member != member || (s.path != path && s.object != path)) return false;
        if (!change) return true;
        auto value = s.changed.find(change->first);
        return value != s.changed.end() && value->second == change->second;
      },
      1, guard);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Returns the whole log, which may hold more than `count` requests, or fewer when the guard ran
// out.
std::vector<std::string> BluezClient::wait_agent_requests(std::size_t count, std::chrono::milliseconds guard) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, guard, [&] { return agent_requests_.size() >= count; });
  return agent_requests_;
}

}  // namespace palisor::testing::fake_bluez
