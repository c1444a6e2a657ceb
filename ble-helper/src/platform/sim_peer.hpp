// The program's simulated radio: a SimPlatform driven by a peer on a Unix stream socket (the
// path in PALISOR_BLE_SIM). The peer's first line scripts the adapter; later lines set the radio,
// add devices and advertise; the helper tells the peer what it does on the radio. The line
// protocol is described in docs/ble-simulation.md.
#pragma once

#include "platform/await_bounded.hpp"
#include "platform/sim_platform.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace palisor::ble_helper::ble {

// The adapter script of a first line "adapter <present|absent|no_le> <radio power>".
std::expected<SimAdapterScript, std::string> parse_adapter_line(std::string_view line);
// Applies one later line of the peer to the platform; answers an error text for a line it does
// not know (the line itself is never echoed).
std::expected<void, std::string> apply_peer_line(SimPlatform& platform, std::string_view line);

// The phones of the peer's script: their pairing, their GATT service (a new one is a change of
// the phone's services), connection, largest write, notifications and refused writes. Each write
// of the helper is reported to the peer through `report` as "write <device id> <name> <hex>".
class SimPhones {
 public:
  SimPhones(SimPlatform& platform, std::function<void(const std::string&)> report)
      : platform_(platform), report_(std::move(report)) {}
  // Applies a phone line; nothing when the line is not one (then it is a radio line).
  std::optional<std::expected<void, std::string>> apply(std::string_view line);
  // The phone notifies `value` on its characteristic `name` (a notify_raw line's value).
  std::expected<void, std::string> notify(std::string_view device_id, std::string_view name,
                                          std::span<const std::uint8_t> value);
  // The phone notifies each of `values` in turn on the same characteristic.
  std::expected<void, std::string> notify_all(std::string_view device_id, std::string_view name,
                                              std::span<const std::span<const std::uint8_t>> values);

 private:
  struct Phone {
    std::shared_ptr<SimGatt> gatt;
    std::map<std::string, std::shared_ptr<SimCharacteristic>, std::less<>> characteristics;  // by name
  };
  std::expected<void, std::string> apply_gatt(const std::string& device_id, std::string_view rest);

  SimPlatform& platform_;
  std::function<void(const std::string&)> report_;
  std::mutex mutex_;
  std::map<std::string, Phone, std::less<>> phones_;
};

// What apply_peer_input used of its input, and the text that ends the connection, if any.
struct PeerInputStep {
  std::size_t used = 0;
  std::optional<std::string> fatal;
};

// Applies the whole lines at the start of `input` (a "notify_raw" line with the raw value that
// follows it); a line or value still arriving is left unused. A refused line is warned about.
PeerInputStep apply_peer_input(std::string_view input, SimPhones& phones, SimPlatform& platform, const WarningSink& warn);

// The peer's connection: a reader thread takes the adapter line (the platform's adapter lookups
// wait for it; a peer that ends or sends something else first leaves no adapter, with one
// warning) and then applies the later lines; the helper's reports are sent from any thread.
class SimPeer {
 public:
  // Connects to the socket at `path`; never waits for the peer to speak.
  static std::expected<std::unique_ptr<SimPeer>, std::string> connect(const std::string& path, clock::Clock& clock,
                                                                       WarningSink warn);
  ~SimPeer();  // shuts the socket down and joins the reader
  SimPeer(const SimPeer&) = delete;
  SimPeer& operator=(const SimPeer&) = delete;

  SimPlatform& platform() { return *platform_; }

 private:
  SimPeer(int fd, std::unique_ptr<SimPlatform> platform, WarningSink warn);
  void send_line(const std::string& line);
  // Reads up to the first line and scripts the adapter with it; answers why it could not.
  std::optional<std::string> read_adapter_line(std::string& buffer);
  void read_lines();

  int fd_;
  std::unique_ptr<SimPlatform> platform_;
  WarningSink warn_;
  std::mutex write_mutex_;
  SimPhones phones_;
  std::thread reader_;
};

}  // namespace palisor::ble_helper::ble
