// The program's simulated radio: a SimPlatform driven by a peer on a Unix stream socket (the
// path in PALISOR_BLE_SIM). The peer's first line scripts the adapter; later lines set the radio,
// add devices and advertise; the helper tells the peer what it does on the radio. The line
// protocol is described in docs/ble-simulation.md.
#pragma once

#include "platform/await_bounded.hpp"
#include "platform/sim_platform.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace palisor::ble_helper::ble {

// The adapter script of a first line "adapter <present|absent|no_le> <radio power>".
std::expected<SimAdapterScript, std::string> parse_adapter_line(std::string_view line);
// Applies one later line of the peer to the platform; answers an error text for a line it does
// not know (the line itself is never echoed).
std::expected<void, std::string> apply_peer_line(SimPlatform& platform, std::string_view line);

class SimPeer {
 public:
  // Connects to the socket at `path` and reads the adapter line (blocking).
  static std::expected<std::unique_ptr<SimPeer>, std::string> connect(const std::string& path, clock::Clock& clock,
                                                                       WarningSink warn);
  ~SimPeer();  // shuts the socket down and joins the reader
  SimPeer(const SimPeer&) = delete;
  SimPeer& operator=(const SimPeer&) = delete;

  SimPlatform& platform() { return *platform_; }

 private:
  SimPeer(int fd, std::unique_ptr<SimPlatform> platform, std::string rest, WarningSink warn);
  void send_line(const std::string& line);
  void read_lines(std::string buffer);

  int fd_;
  std::unique_ptr<SimPlatform> platform_;
  WarningSink warn_;
  std::mutex write_mutex_;
  std::thread reader_;
};

}  // namespace palisor::ble_helper::ble
