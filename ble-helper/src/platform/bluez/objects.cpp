/*
 * Decodes D-Bus property and interface dictionaries into plain values and keeps them in a
 * mutex-guarded cache, ordered by path, interface and property. The readers follow the message's
 * nesting: each container entered is read to its end and left before the next item, and a negative
 * sd-bus code ends the parse. The cache's modifying methods return the changes they made instead
 * of announcing them, so no listener runs under the mutex. Lookups return copies, which stay valid
 * whatever a later signal changes.
 */
#include "platform/bluez/objects.hpp"

#include <algorithm>
#include <cstring>

namespace palisor::ble_helper::ble::bluez {
namespace {

int read_string_array(sd_bus_message* m, char element, std::vector<std::string>& out) {
  // sd-bus takes the element type as a terminated string, not as a single character.
  const char type[2] = {element, '\0'};
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, type);
  if (r < 0) return r;
  for (;;) {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, element, &s);
    if (r < 0) return r;
    // Zero is the end of the array, not a failure.
    if (r == 0) break;
    // The string read points into the message, so it is copied.
    out.emplace_back(s);
  }
  return sd_bus_message_exit_container(m);
}

// Reads an integer at its exact wire width, then widens it to 64 bits, so that as_int can serve
// all these types. The sign follows the wire type: the 16 bits 0xFFFF become 65535 as "q" but -1
// as "n".
template <class T>
int read_integer(sd_bus_message* m, char type, Value& out) {
  T v{};
  const int r = sd_bus_message_read_basic(m, type, &v);
  if (r >= 0) out = static_cast<std::int64_t>(v);
  return r;
}

int read_contents(sd_bus_message* m, const char* contents, Value& out) {
  const std::string_view c(contents);
  if (c == "b") {
    // sd-bus stores a boolean through an int pointer; a C++ bool here would be written past its
    // end.
    int b = 0;
    const int r = sd_bus_message_read_basic(m, 'b', &b);
    if (r >= 0) out = b != 0;
    return r;
  }
  if (c == "y") return read_integer<std::uint8_t>(m, 'y', out);
  if (c == "n") return read_integer<std::int16_t>(m, 'n', out);
  if (c == "q") return read_integer<std::uint16_t>(m, 'q', out);
  if (c == "i") return read_integer<std::int32_t>(m, 'i', out);
  if (c == "u") return read_integer<std::uint32_t>(m, 'u', out);
  if (c == "x") return read_integer<std::int64_t>(m, 'x', out);
  if (c == "s" || c == "o" || c == "g") {
    const char* s = nullptr;
    const int r = sd_bus_message_read_basic(m, c[0], &s);
    if (r >= 0) out = std::string(s);
    return r;
  }
  if (c == "ay") {
    const void* data = nullptr;
    std::size_t size = 0;
    const int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The array's memory belongs to the message, so the bytes are copied out; an empty array gives
    // an empty vector.
    out = std::vector<std::uint8_t>(bytes, bytes + size);
    return r;
  }
  if (c == "as" || c == "ao") {
    std::vector<std::string> strings;
    // The second character of "as" or "ao" is the element type, so object paths end up as strings
    // too.
    const int r = read_string_array(m, c[1], strings);
    if (r >= 0) out = std::move(strings);
    return r;
  }
  // A type not handled above, such as "t" or a nested dictionary, is skipped rather than refused.
  // The property still exists in the map but has no typed value, and the message stands at the
  // variant's end, which leaving the container requires.
  out = Other{};
  return sd_bus_message_skip(m, contents);
}

// Gives no value both for an absent property and for one of another type, so callers cannot tell
// the two apart.
template <class T>
std::optional<T> get(const Properties& p, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

}  // namespace

int read_variant(sd_bus_message* m, Value& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  // Zero means there is nothing left to read where a variant was due; that and any other type
  // count as a malformed message.
  if (r == 0 || type != SD_BUS_TYPE_VARIANT) return -EBADMSG;
  // Copied because the peeked signature belongs to the message, which is about to be moved on.
  const std::string inner(contents);
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, inner.c_str());
  if (r < 0) return r;
  r = read_contents(m, inner.c_str(), out);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Merges the dictionary into out: entries already there stay unless the message names them, and a
// repeated name keeps its last value. When names is given it receives each name in message order.
// After a failure, out may hold the entries read so far.
int read_properties(sd_bus_message* m, Properties& out, std::vector<std::string>* names) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) return r;
    // Entering a dictionary entry returns zero once the array has no more of them.
    if (r == 0) break;
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    Value value;
    r = read_variant(m, value);
    if (r < 0) return r;
    if (names) names->emplace_back(name);
    out.insert_or_assign(std::string(name), std::move(value));
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

int read_interfaces(sd_bus_message* m, Interfaces& out) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}");
    if (r < 0) return r;
    if (r == 0) break;
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    // A fresh map for each interface, as read_properties merges and would otherwise carry one
    // interface's properties into the next.
    Properties props;
    r = read_properties(m, props, nullptr);
    if (r < 0) return r;
    out.insert_or_assign(std::string(name), std::move(props));
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

std::optional<bool> as_bool(const Properties& p, std::string_view name) { return get<bool>(p, name); }
std::optional<std::int64_t> as_int(const Properties& p, std::string_view name) { return get<std::int64_t>(p, name); }
std::optional<std::string> as_string(const Properties& p, std::string_view name) { return get<std::string>(p, name); }
std::optional<std::vector<std::uint8_t>> as_bytes(const Properties& p, std::string_view name) {
  return get<std::vector<std::uint8_t>>(p, name);
}
std::optional<std::vector<std::string>> as_strings(const Properties& p, std::string_view name) {
  return get<std::vector<std::string>>(p, name);
}

// The cache has no bound of its own: only org.bluez's owner feeds it (its listing and its signals;
// the bus drops every other sender's), so it never holds more than bluetoothd itself exports, and
// what bluetoothd removes goes from it too.
std::vector<ObjectChange> ObjectCache::add(const std::string& path, Interfaces interfaces) {
  std::vector<ObjectChange> changes;
  std::lock_guard lock(mutex_);
  Interfaces& object = objects_[path];
  for (auto& [name, props] : interfaces) {
    // The kind is decided before the assignment below, after which the interface would always be
    // found.
    ObjectChange change{object.contains(name) ? ObjectChange::Kind::Changed : ObjectChange::Kind::Added, path, name, {}};
    for (const auto& [property, value] : props) change.properties.push_back(property);
    // Replaces the interface's whole property map, so a property missing from the new listing is
    // gone, unlike change(), which merges. The names are gathered above, before the map is moved
    // from.
    object.insert_or_assign(name, std::move(props));
    changes.push_back(std::move(change));
  }
  return changes;
}

std::vector<ObjectChange> ObjectCache::remove(const std::string& path, const std::vector<std::string>& interfaces) {
  std::vector<ObjectChange> changes;
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return changes;
  for (const auto& name : interfaces) {
    // An interface the object did not have produces no change record.
    if (it->second.erase(name) > 0) changes.push_back(ObjectChange{ObjectChange::Kind::Removed, path, name, {}});
  }
  // An object without interfaces is dropped with its path. This comes last because the iterator is
  // used until here.
  if (it->second.empty()) objects_.erase(it);
  return changes;
}

std::vector<ObjectChange> ObjectCache::change(const std::string& path, const std::string& interface, Properties changed,
                                              const std::vector<std::string>& invalidated) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  // A change for an unknown object or interface is ignored: creating it from a signal would leave
  // an entry with only some of its properties.
  if (it == objects_.end()) return {};
  auto iface = it->second.find(interface);
  if (iface == it->second.end()) return {};
  ObjectChange change{ObjectChange::Kind::Changed, path, interface, {}};
  for (auto& [name, value] : changed) {
    change.properties.push_back(name);
    iface->second.insert_or_assign(name, std::move(value));
  }
  for (const auto& name : invalidated) {
    // An invalidated property has a new value that was not sent, so the old one is erased and
    // lookups find nothing instead of stale data. A name in both lists ends up erased.
    iface->second.erase(name);
    change.invalidated.push_back(name);
  }
  // bluetoothd 5.66 can connect a device without signalling Connected: when the ATT channel of a
  // connection it made comes up before the kernel's Device Connected event, att_connect_cb marks
  // the LE bearer connected silently and the event then finds it connected already ("Device … is
  // already connected", src/device.c). ServicesResolved is true only while a bearer is connected
  // (a disconnect clears it before Connected), so it stands for the Connected signal it implies.
  if (interface == kDeviceInterface && as_bool(iface->second, "ServicesResolved").value_or(false) &&
      !as_bool(iface->second, "Connected").value_or(false)) {
    // Both the cache and the change record are updated, so listeners see the same as lookups. With
    // Connected false in the cache, a signal holding only ServicesResolved true yields the
    // properties ServicesResolved and Connected.
    iface->second.insert_or_assign("Connected", Value(true));
    change.properties.emplace_back("Connected");
  }
  return {std::move(change)};
}

std::vector<ObjectChange> ObjectCache::clear() {
  std::vector<ObjectChange> changes;
  std::lock_guard lock(mutex_);
  for (const auto& [path, interfaces] : objects_) {
    // One Removed record for each interface, the same as if the objects had been removed one by
    // one; they are collected before the map is emptied.
    for (const auto& [name, props] : interfaces) changes.push_back(ObjectChange{ObjectChange::Kind::Removed, path, name, {}});
  }
  objects_.clear();
  return changes;
}

std::optional<Properties> ObjectCache::properties(const std::string& path, std::string_view interface) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::nullopt;
  auto iface = it->second.find(interface);
  if (iface == it->second.end()) return std::nullopt;
  // Returned by value: a reference would outlive the lock and could be changed or erased by the
  // next signal.
  return iface->second;
}

std::vector<std::string> ObjectCache::paths_with(std::string_view interface, std::string_view prefix) const {
  std::vector<std::string> paths;
  std::lock_guard lock(mutex_);
  // The map is sorted by path, so the paths sharing a prefix lie side by side and the loop stops
  // at the first that differs. With "/a", "/a/b", "/a/c" and "/b", the prefix "/a/" starts at
  // "/a/b" and ends before "/b". The result is in path order.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.contains(interface)) paths.push_back(it->first);
  }
  return paths;
}

}  // namespace palisor::ble_helper::ble::bluez
