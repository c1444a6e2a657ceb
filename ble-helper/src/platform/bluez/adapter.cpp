/*
 * Answers questions about the Bluetooth adapter from the properties the bus keeps for BlueZ's
 * objects, and holds small helpers for addresses, object paths and text. find_default_adapter
 * waits until the presence of BlueZ is known, records the chosen path in the shared context and
 * hands out a BluezAdapter, which in turn makes BluezRadio objects for the same path. Power state
 * and LE support are looked up anew on each call, so a removed adapter shows as an ENODEV error.
 */
#include "platform/bluez/adapter.hpp"

#include "platform/bluez/bus_op.hpp"

#include <algorithm>
#include <cerrno>

namespace palisor::ble_helper::ble::bluez {
namespace {

constexpr RadioPower kOn = 0;
constexpr RadioPower kOff = 1;
constexpr RadioPower kDisabled = 2;
constexpr RadioPower kUnknown = 3;

PlatformError adapter_gone() { return PlatformError{ENODEV, "Bluetooth adapter removed"}; }

}  // namespace

// Takes six pairs of hex digits in either case, with colons at indexes 2, 5, 8, 11 and 14. The
// first pair ends up highest: for "00:00:00:00:01:0A" the value goes 1, 16, 266 over the last
// three digits. Twelve digits fill 48 bits, so it cannot overflow.
std::optional<std::uint64_t> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// The slash check keeps out a sibling with a longer name: "/org/bluez/hci01" is not below
// "/org/bluez/hci0". Without `deep` a further slash rules the path out, so just direct children
// count. `parent` must come without a trailing slash.
bool is_below(std::string_view path, std::string_view parent, bool deep) {
  if (path.size() <= parent.size() + 1 || !path.starts_with(parent) || path[parent.size()] != '/') return false;
  return deep || path.find('/', parent.size() + 1) == std::string_view::npos;
}

bool same_text(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // unsigned char parameters keep bytes above 127 from reaching tolower as negative numbers, which
  // is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

RadioPower radio_power(const Properties& adapter) {
  if (auto state = as_string(adapter, "PowerState")) {
    if (*state == "on") return kOn;
    if (*state == "off-blocked") return kDisabled;
    if (*state == "off" || *state == "off-enabling" || *state == "on-disabling") return kOff;
    // An unlisted PowerState ends here and does not fall back to Powered, which is asked when
    // PowerState is missing.
    return kUnknown;
  }
  if (auto powered = as_bool(adapter, "Powered")) return *powered ? kOn : kOff;
  return kUnknown;
}

AsyncOpPtr<AdapterPtr> find_default_adapter(const ContextPtr& context) {
  auto op = BusOp<AdapterPtr>::make();
  context->bus->when_known([op, context](Presence presence) {
    if (presence != Presence::Present) {
      op->complete(AdapterPtr{});
      return;
    }
    const std::vector<std::string> adapters = context->bus->objects().paths_with(kAdapterInterface, "/org/bluez/");
    if (adapters.empty()) {
      op->complete(AdapterPtr{});
      return;
    }
    // Set before the operation completes, so whoever receives the adapter finds the path already
    // in the context.
    context->set_adapter_path(adapters.front());
    op->complete(AdapterPtr(std::make_shared<BluezAdapter>(context, adapters.front())));
  });
  return op;
}

BluezRadio::~BluezRadio() {
  // The bus holds the listeners, so those the caller did not remove would outlive the radio.
  for (const auto& [token, listener] : listeners_) context_->bus->unlisten(listener);
}

Result<RadioPower> BluezRadio::state() {
  std::optional<Properties> adapter = context_->bus->objects().properties(path_, kAdapterInterface);
  if (!adapter) return std::unexpected(adapter_gone());
  return radio_power(*adapter);
}

Result<std::uint64_t> BluezRadio::add_state_changed(std::function<void()> handler) {
  const std::uint64_t listener = context_->bus->listen([path = path_, handler = std::move(handler)](const ObjectChange& change) {
    if (change.path != path || change.interface != kAdapterInterface) return;
    const bool power = change.touches("Powered") || change.touches("PowerState");
    // A change to other properties alone is passed over; a change of another kind than Changed
    // calls the handler whatever it touches.
    if (change.kind != ObjectChange::Kind::Changed || power) handler();
  });
  std::lock_guard lock(mutex_);
  listeners_.emplace(++last_token_, listener);
  return last_token_;
}

Result<void> BluezRadio::remove_state_changed(std::uint64_t token) {
  std::uint64_t listener = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(token);
    if (it == listeners_.end()) return std::unexpected(PlatformError{EINVAL, "no such radio state handler"});
    listener = it->second;
    listeners_.erase(it);
  }
  context_->bus->unlisten(listener);
  return {};
}

Result<bool> BluezAdapter::is_low_energy_supported() {
  std::optional<Properties> adapter = context_->bus->objects().properties(path_, kAdapterInterface);
  if (!adapter) return std::unexpected(adapter_gone());
  // Roles lists what the adapter can be on LE; the helper is the central.
  std::optional<std::vector<std::string>> roles = as_strings(*adapter, "Roles");
  // An adapter that does not report Roles is taken to support LE. The prefix test below accepts
  // "central" as well as "central-peripheral".
  if (!roles) return true;
  return std::any_of(roles->begin(), roles->end(), [](const std::string& role) { return role.starts_with("central"); });
}

Result<AsyncOpPtr<RadioPtr>> BluezAdapter::get_radio() {
  return AsyncOpPtr<RadioPtr>(completed_op<RadioPtr>(RadioPtr(std::make_shared<BluezRadio>(context_, path_))));
}

}  // namespace palisor::ble_helper::ble::bluez
