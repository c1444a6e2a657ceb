#include "platform/shell/ipc.hpp"

namespace palisor::shell {

std::string command_not_found_text(const std::string& command) {
  return "command " + command + " not found";
}

}  // namespace palisor::shell
