// The adapter and its radio over org.bluez.Adapter1: the radio's state from PowerState (or
// Powered where PowerState is missing), each change from PropertiesChanged.
#pragma once

#include "platform/bluez/context.hpp"

#include <map>

namespace palisor::ble_helper::ble::bluez {

// The radio's state from the adapter's properties: "on" On; "off-blocked" (rfkill) Disabled;
// "off", "off-enabling", "on-disabling" Off; without PowerState, Powered; otherwise Unknown.
RadioPower radio_power(const Properties& adapter);

// The first adapter of org.bluez, once the bus knows whether there is one (none: no object).
AsyncOpPtr<AdapterPtr> find_default_adapter(const ContextPtr& context);

class BluezRadio final : public Radio {
 public:
  BluezRadio(ContextPtr context, std::string path) : context_(std::move(context)), path_(std::move(path)) {}
  ~BluezRadio() override;
  Result<RadioPower> state() override;
  Result<std::uint64_t> add_state_changed(std::function<void()> handler) override;
  Result<void> remove_state_changed(std::uint64_t token) override;

 private:
  ContextPtr context_;
  std::string path_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> listeners_;  // our token -> the bus's
  std::uint64_t last_token_ = 0;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(ContextPtr context, std::string path) : context_(std::move(context)), path_(std::move(path)) {}
  Result<bool> is_low_energy_supported() override;
  Result<AsyncOpPtr<RadioPtr>> get_radio() override;

 private:
  ContextPtr context_;
  std::string path_;
};

}  // namespace palisor::ble_helper::ble::bluez
