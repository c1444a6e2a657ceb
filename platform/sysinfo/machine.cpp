// The kernel name through uname(2).
#include "platform/sysinfo/machine.hpp"

#include <sys/utsname.h>

namespace palisor::sysinfo {

std::optional<std::string> kernel_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  std::string name(names.sysname);
  if (name.empty()) return std::nullopt;
  for (char& c : name) {
    // Lowers ASCII letters only, whatever the locale: "Linux" becomes "linux", and other bytes
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace palisor::sysinfo
