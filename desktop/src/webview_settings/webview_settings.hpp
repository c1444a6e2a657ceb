// The settings of a window's web view that the program changes, applied once right after the
// window was created (the main window and the recovery window): the browser's own keyboard
// shortcuts off and files dropped in from outside refused. Failures end in Warn records with
// target palisor_lib::webview_settings; success writes nothing.
#pragma once

#include "platform/shell/shell_port.hpp"

#include <string>

namespace palisor {

// From any thread; the steps run on the shell's main thread.
void apply_webview_settings(shell::ShellPort& shell, const std::string& window);

}  // namespace palisor
