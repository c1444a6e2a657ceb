// The test's end of the helper's simulated radio: a Unix socket the helper connects to through
// PALISOR_BLE_SIM, read and written in lines. Waits are bounded only as a guard against a hung
// helper (a failure, never a timing check). Test thread only.
#pragma once

#include "temp_dir.hpp"

#include <optional>
#include <string>

namespace palisor::testing {

class SimRadioPeer {
 public:
  SimRadioPeer();  // listens
  ~SimRadioPeer();
  SimRadioPeer(const SimRadioPeer&) = delete;
  SimRadioPeer& operator=(const SimRadioPeer&) = delete;

  // "PALISOR_BLE_SIM=<socket path>" for the helper's environment.
  std::string env() const;
  // Takes the helper's connection; false when none came.
  bool accept();
  void send_line(const std::string& line);
  // The helper's next line without its LF; nothing at the end of the connection.
  std::optional<std::string> next_line();

 private:
  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  int connection_ = -1;
  std::string buffer_;
};

}  // namespace palisor::testing
