// The phone's GATT objects under its device: services (GattService1), characteristics
// (GattCharacteristic1) and the cmd_out CCCD. Writes are WriteValue with type "request";
// notifications come through StartNotify, each value a PropertiesChanged of Value (AcquireNotify
// is not used: bluetoothd 5.66 never answers it when the CCCD write fails, which wedges the
// characteristic until it restarts, and drops values its socket has no room for); a value is at
// most 512 bytes, the largest an attribute holds. BlueZ writes the CCCDs itself, so a
// characteristic's CCCD is the one its Flags imply. BlueZ keeps the objects after a disconnect,
// so they count only while the device is connected with its services resolved. Any thread;
// value handlers run on the bus thread.
#pragma once

#include "platform/bluez/context.hpp"

#include <map>

namespace palisor::ble_helper::ble::bluez {

inline constexpr std::string_view kCccdUuid = "00002902-0000-1000-8000-00805f9b34fb";

// Whether BlueZ holds the link to the device encrypted: the device is Paired and Bonded, and
// Connected with ServicesResolved, which BlueZ sets only once this connection's GATT client is
// ready (and clears at the disconnect). For a device with a stored key bluetoothd asks the ATT
// bearer for medium security before GATT runs, which the kernel grants only once the link is
// encrypted with that key; right after Pair the pairing itself left the link encrypted. The
// characteristic's Flags say nothing of it: a remote characteristic lists only its properties.
Result<void> encryption_confirmed(const Properties& device);

// The ATT handle of a service: its Handle property, else the hexadecimal number of its path's
// "serviceXXXX" element.
std::optional<std::uint16_t> service_handle(const std::string& path, const Properties& service);

class BluezService final : public GattService {
 public:
  BluezService(ContextPtr context, std::string path, std::string device)
      : context_(std::move(context)), path_(std::move(path)), device_(std::move(device)) {}
  Result<std::uint16_t> attribute_handle() const override;
  Result<AsyncOpPtr<CharacteristicsQuery>> characteristics(const std::string& uuid) override;
  Result<void> close() override { return {}; }

 private:
  ContextPtr context_;
  std::string path_;
  std::string device_;
};

class BluezCharacteristic final : public GattCharacteristic {
 public:
  BluezCharacteristic(ContextPtr context, std::string path, std::string device);
  ~BluezCharacteristic() override;
  // BlueZ raises the link's security itself; encryption is confirmed on the CCCD (see above).
  Result<void> require_encryption() override { return {}; }
  Result<AsyncOpPtr<DescriptorsQuery>> descriptors(const std::string& uuid) override;
  Result<AsyncOpPtr<GattStatus>> subscribe_notify() override;
  Result<std::uint64_t> add_value_changed(std::function<void(Result<std::vector<std::uint8_t>>)> handler) override;
  Result<void> remove_value_changed(std::uint64_t token) override;
  Result<AsyncOpPtr<GattWriteResult>> write_with_response(std::vector<std::uint8_t> value) override;

  struct Notify;

 private:
  ContextPtr context_;
  std::string path_;
  std::string device_;
  std::shared_ptr<Notify> notify_;
};

}  // namespace palisor::ble_helper::ble::bluez
