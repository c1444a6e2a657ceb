/*
 * Keeps the exported objects in a map from path to interfaces to properties, and writes them into
 * sd-bus messages. The append functions nest: interfaces use properties, properties use variants,
 * and each adds one container level. ObjectTree changes its map and sends the matching signal
 * through these functions; the quiet methods change the map alone. A step runs only while r is not
 * negative, so the first sd-bus error is the one a function returns. ObjectTree's signalling
 * methods ignore that error and keep the change in the map.
 */
#include "properties.hpp"

#include <algorithm>

namespace palisor::testing::fake_bluez {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the array in one call, so an empty vector becomes an empty "ay" and not a missing value.
int append_bytes_variant(sd_bus_message* m, const Bytes& bytes) {
  int r = sd_bus_message_open_container(m, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Writes a map as a variant holding a dictionary whose values are variants themselves. With
// key_type 'q' entry is "qv" and the variant's signature "a{qv}"; the array container then takes
// the element type "{qv}" and each entry container the bare "qv". key_type has to match Key, since
// sd-bus reads the key through an untyped pointer.
template <class Key>
int append_byte_map(sd_bus_message* m, const std::map<Key, Bytes>& entries, char key_type) {
  const std::string entry = std::string{key_type} + "v";
  const std::string array = "a{" + entry + "}";
  int r = sd_bus_message_open_container(m, 'v', array.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', ("{" + entry + "}").c_str());
  for (const auto& [key, bytes] : entries) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', entry.c_str());
    // sd-bus takes a string as the char pointer itself, but a number through a pointer to it.
    if constexpr (std::is_same_v<Key, std::string>) {
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
    } else {
      if (r >= 0) r = sd_bus_message_append_basic(m, 'q', &key);
    }
    if (r >= 0) r = append_bytes_variant(m, bytes);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// True for root itself and for paths under it. The slash check keeps siblings apart: "/a/bc"
// starts with "/a/b" but has 'c' at index 4, so it is not below it. The size check comes first so
// that this index exists.
bool below(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

// The D-Bus type follows from the alternative the variant holds, so a property keeps its wire type
// only if callers store the exact C++ type: std::uint16_t goes out as "q", std::uint32_t as "u".
int append_variant(sd_bus_message* m, const Value& value) {
  return std::visit(
      [m](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        // sd-bus reads a 'b' argument as an int, hence the cast.
        if constexpr (std::is_same_v<T, bool>) {
          return sd_bus_message_append(m, "v", "b", static_cast<int>(v));
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          return sd_bus_message_append(m, "v", "n", v);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          return sd_bus_message_append(m, "v", "q", v);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          return sd_bus_message_append(m, "v", "u", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sd_bus_message_append(m, "v", "s", v.c_str());
        } else if constexpr (std::is_same_v<T, ObjectPath>) {
          // ObjectPath is a type of its own so that a path goes out as "o" and not as the "s" of a
          // plain string.
          return sd_bus_message_append(m, "v", "o", v.path.c_str());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          int r = sd_bus_message_open_container(m, 'v', "as");
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
          for (const std::string& text : v) {
            if (r >= 0) r = sd_bus_message_append_basic(m, 's', text.c_str());
          }
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_close_container(m);
          return r;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return append_bytes_variant(m, v);
        } else if constexpr (std::is_same_v<T, std::map<std::uint16_t, Bytes>>) {
          return append_byte_map(m, v, 'q');
        } else {
          // What is left here is the map with string keys. An alternative added to Value needs its
          // own branch above, as this one compiles only for byte maps.
          return append_byte_map(m, v, 's');
        }
      },
      value);
}

// An empty map gives an empty array, which erase() uses for a signal without changed values.
int append_properties(sd_bus_message* m, const Properties& properties) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [name, value] : properties) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
    if (r >= 0) r = append_variant(m, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int append_interfaces(sd_bus_message* m, const Interfaces& interfaces) {
  int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
  for (const auto& [name, properties] : interfaces) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
    if (r >= 0) r = append_properties(m, properties);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The pointer leads into the map: it stays valid while other objects come and go, but not once
// this one is removed.
const Interfaces* ObjectTree::find(const std::string& path) const {
  auto found = objects_.find(path);
  return found == objects_.end() ? nullptr : &found->second;
}

// Null means that the object, the interface or the property is absent; the caller can't tell
// which.
const Value* ObjectTree::get(const std::string& path, const std::string& interface, const std::string& name) const {
  const Interfaces* interfaces = find(path);
  if (interfaces == nullptr) return nullptr;
  auto properties = interfaces->find(interface);
  if (properties == interfaces->end()) return nullptr;
  auto value = properties->second.find(name);
  return value == properties->second.end() ? nullptr : &value->second;
}

// The signal lists just the interfaces passed in, not those the object already had. It is built
// first because the merge below moves the properties out of the argument.
void ObjectTree::add(const std::string& path, Interfaces interfaces) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded");
  if (r >= 0) r = sd_bus_message_append_basic(m, 'o', path.c_str());
  if (r >= 0) r = append_interfaces(m, interfaces);
  if (r >= 0) sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
  Interfaces& object = objects_[path];
  // An interface the object already has gets its whole property map replaced, not merged.
  for (auto& [name, properties] : interfaces) object[name] = std::move(properties);
}

void ObjectTree::remove_tree(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& [path, interfaces] : objects_) {
    if (below(path, root)) paths.push_back(path);
  }
  // A path sorts after its own prefix, so descending order puts children first: "/d/s/c", "/d/s",
  // "/d". The paths were collected beforehand because the loop below erases from the map.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return a > b; });
  for (const std::string& path : paths) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved");
    if (r >= 0) r = sd_bus_message_append_basic(m, 'o', path.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    // The interface names come from the object itself, so it may be erased only after its signal
    // is built.
    for (const auto& [name, properties] : objects_[path]) {
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
    objects_.erase(path);
  }
}

// Stores the new values and collects those worth signalling in `changed`. Setting {a: 1, b: 2}
// over {a: 1, b: 3} signals b alone, or both with `always`, which lets a repeated equal value be
// seen. An interface the object lacks is created.
void ObjectTree::set(const std::string& path, const std::string& interface, const Properties& changes, bool always) {
  auto object = objects_.find(path);
  if (object == objects_.end()) return;
  Properties& properties = object->second[interface];
  Properties changed;
  for (const auto& [name, value] : changes) {
    auto old = properties.find(name);
    // Variants are equal only if they hold the same alternative, so the same number in another
    // integer type counts as a change.
    if (always || old == properties.end() || !(old->second == value)) changed[name] = value;
    properties[name] = value;
  }
  if (changed.empty()) return;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', interface.c_str());
  if (r >= 0) r = append_properties(m, changed);
  // The signal's last argument lists invalidated names; the 0 is its length, so no strings follow.
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  if (r >= 0) sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
}

// The signal carries no new values: its dictionary is empty and the name goes into the invalidated
// list. A property that was not there sends nothing.
void ObjectTree::erase(const std::string& path, const std::string& interface, const std::string& name) {
  auto object = objects_.find(path);
  if (object == objects_.end()) return;
  if (object->second[interface].erase(name) == 0) return;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', interface.c_str());
  if (r >= 0) r = append_properties(m, {});
  if (r >= 0) r = sd_bus_message_append(m, "as", 1, name.c_str());
  if (r >= 0) sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
}

// Readers of the tree see the new value from now on, but no client is told. An unknown object is
// ignored.
void ObjectTree::set_quietly(const std::string& path, const std::string& interface, const std::string& name, Value value) {
  auto object = objects_.find(path);
  if (object != objects_.end()) object->second[interface][name] = std::move(value);
}

void ObjectTree::erase_quietly(const std::string& path, const std::string& interface, const std::string& name) {
  auto object = objects_.find(path);
  if (object != objects_.end()) object->second[interface].erase(name);
}

// Sends the reply itself and returns sd-bus's result. Objects go out in path order, parents ahead
// of their children.
int ObjectTree::reply_managed_objects(sd_bus_message* call) const {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{oa{sa{sv}}}");
  for (const auto& [path, interfaces] : objects_) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
    if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', path.c_str());
    if (r >= 0) r = append_interfaces(reply, interfaces);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  // With a null bus sd-bus sends on the connection the message belongs to, here that of `call`.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

}  // namespace palisor::testing::fake_bluez
