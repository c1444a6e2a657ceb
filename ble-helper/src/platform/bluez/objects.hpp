// What the helper knows of BlueZ's objects: every object org.bluez exports, its interfaces and
// their properties, filled from GetManagedObjects and kept current by InterfacesAdded,
// InterfacesRemoved and PropertiesChanged. Written on the bus thread, read from any thread.
#pragma once

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::ble_helper::ble::bluez {

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

// One property value as far as the helper reads it; a type it does not read is Other.
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
using Value = std::variant<Other, bool, std::int64_t, std::string, std::vector<std::uint8_t>, std::vector<std::string>>;
using Properties = std::map<std::string, Value, std::less<>>;
using Interfaces = std::map<std::string, Properties, std::less<>>;

// Reads one variant ("v") at the message's position into a Value; a negative errno on a
// malformed message.
int read_variant(sd_bus_message* m, Value& out);
// Reads "a{sv}" into `out` (adding and replacing); answers the names read, in order.
int read_properties(sd_bus_message* m, Properties& out, std::vector<std::string>* names);
// Reads "a{sa{sv}}".
int read_interfaces(sd_bus_message* m, Interfaces& out);

std::optional<bool> as_bool(const Properties& p, std::string_view name);
std::optional<std::int64_t> as_int(const Properties& p, std::string_view name);
std::optional<std::string> as_string(const Properties& p, std::string_view name);
std::optional<std::vector<std::uint8_t>> as_bytes(const Properties& p, std::string_view name);
std::optional<std::vector<std::string>> as_strings(const Properties& p, std::string_view name);

// One change of the cache, told to the listeners on the bus thread after it is applied.
struct ObjectChange {
  // Owner: org.bluez has a (new) owner, whose objects follow as Added (listed).
  enum class Kind : std::uint8_t { Added, Removed, Changed, Owner };
  Kind kind = Kind::Changed;
  std::string path;
  std::string interface;
  std::vector<std::string> properties;     // the names given a value (Added: all of them)
  std::vector<std::string> invalidated{};  // Changed: the names whose value is gone
  // From a GetManagedObjects listing: what org.bluez holds, not something that just happened.
  bool listed = false;

  // Whether the change gave `name` a value or took it away.
  bool touches(std::string_view name) const {
    return std::find(properties.begin(), properties.end(), name) != properties.end() ||
           std::find(invalidated.begin(), invalidated.end(), name) != invalidated.end();
  }
};

class ObjectCache {
 public:
  // The bus thread's writes; each answers the changes it made.
  std::vector<ObjectChange> add(const std::string& path, Interfaces interfaces);
  std::vector<ObjectChange> remove(const std::string& path, const std::vector<std::string>& interfaces);
  std::vector<ObjectChange> change(const std::string& path, const std::string& interface, Properties changed,
                                   const std::vector<std::string>& invalidated);
  std::vector<ObjectChange> clear();

  std::optional<Properties> properties(const std::string& path, std::string_view interface) const;
  // Paths of objects with `interface` whose path starts with `prefix`, in path order.
  std::vector<std::string> paths_with(std::string_view interface, std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Interfaces, std::less<>> objects_;
};

}  // namespace palisor::ble_helper::ble::bluez
