// The fake's objects and their properties as BlueZ exports them, and the signals that follow a
// change: InterfacesAdded and InterfacesRemoved at "/", PropertiesChanged on the object. Used on
// the bus thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace palisor::testing::fake_bluez {

struct ObjectPath {
  std::string path;
  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
};

using Value = std::variant<bool, std::int16_t, std::uint16_t, std::uint32_t, std::string, ObjectPath,
                           std::vector<std::string>, std::vector<std::uint8_t>, std::map<std::uint16_t, std::vector<std::uint8_t>>,
                           std::map<std::string, std::vector<std::uint8_t>>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;

// One value as a D-Bus variant; a{sv}; a{sa{sv}}. Answer sd-bus's result (below 0 on failure).
int append_variant(sd_bus_message* message, const Value& value);
int append_properties(sd_bus_message* message, const Properties& properties);
int append_interfaces(sd_bus_message* message, const Interfaces& interfaces);

class ObjectTree {
 public:
  explicit ObjectTree(sd_bus* bus) : bus_(bus) {}

  const Interfaces* find(const std::string& path) const;
  const Value* get(const std::string& path, const std::string& interface, const std::string& name) const;
  // Adds the interfaces (to a new or an existing object) and signals InterfacesAdded.
  void add(const std::string& path, Interfaces interfaces);
  // Removes the object and every object below it, deepest first, each with InterfacesRemoved.
  void remove_tree(const std::string& path);
  // Sets the properties and signals those that changed (all of them when `always`) in one
  // PropertiesChanged; nothing for an object that is not there.
  void set(const std::string& path, const std::string& interface, const Properties& changes, bool always = false);
  // Leaves the property out from now on (PropertiesChanged with it invalidated).
  void erase(const std::string& path, const std::string& interface, const std::string& name);
  // The same without a signal, as BlueZ changes a property whose change it does not emit.
  void set_quietly(const std::string& path, const std::string& interface, const std::string& name, Value value);
  void erase_quietly(const std::string& path, const std::string& interface, const std::string& name);
  // The reply of GetManagedObjects to `call`.
  int reply_managed_objects(sd_bus_message* call) const;

 private:
  sd_bus* bus_;
  std::map<std::string, Interfaces> objects_;
};

}  // namespace palisor::testing::fake_bluez
