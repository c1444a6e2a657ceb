// The failure path of a build of the application that did not succeed: the Error record, two
// lines on standard error and the message box "Palisor couldn't start"; answers the exit code 1.
#pragma once

#include "platform/shell/shell_port.hpp"

#include <string>

namespace palisor {

int start_failed(shell::ShellPort& shell, const std::string& text);

}  // namespace palisor
