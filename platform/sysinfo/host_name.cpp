#include "platform/sysinfo/host_name.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace palisor::sysinfo {
namespace {

class SystemHostNameSource final : public HostNameSource {
 public:
  std::expected<std::string, std::string> read() override {
    // HOST_NAME_MAX bytes and the terminating NUL; a longer name is cut by the system.
    std::vector<char> buffer(HOST_NAME_MAX + 1, '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    buffer.back() = '\0';
    return std::string(buffer.data());
  }
};

}  // namespace

std::shared_ptr<HostNameSource> system_host_name_source() { return std::make_shared<SystemHostNameSource>(); }

}  // namespace palisor::sysinfo
