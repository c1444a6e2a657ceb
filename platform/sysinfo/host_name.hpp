// The computer's host name as the system reports it, behind a port so that tests can give any
// bytes or a failure. Safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace palisor::sysinfo {

class HostNameSource {
 public:
  virtual ~HostNameSource() = default;
  // The raw name bytes (not yet checked or trimmed), or the system's error text.
  virtual std::expected<std::string, std::string> read() = 0;
};

// The system's host name through gethostname(2).
std::shared_ptr<HostNameSource> system_host_name_source();

}  // namespace palisor::sysinfo
