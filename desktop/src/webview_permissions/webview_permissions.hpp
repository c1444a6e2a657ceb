// Permission requests of the main window's web view: the microphone (a user-media request for
// audio alone) is allowed for the program's own pages without a prompt; every other request, and
// a microphone request from any other origin, is left to the web view's default. The Allow is
// also stored in the web view's own permission store where it keeps one. Records have target
// palisor_lib::webview_permissions. Everything here runs on the shell's main thread but the
// installation's call, which may come from any thread.
#pragma once

#include "platform/shell/shell_port.hpp"
#include "platform/shell/web_origin.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace palisor {

// The origins of the program's own pages: the one origin its shell serves them from.
std::vector<shell::WebOrigin> app_origins();

// Switches media streams on in the window's web view, registers the request handler with its own
// copy of `origins` and stores the microphone Allow of each origin.
void install_webview_permissions(shell::ShellPort& shell, const std::string& window,
                                 std::vector<shell::WebOrigin> origins);

// One request: allowed when it is for the microphone from one of `origins`; success or the
// failure of a read or of the Allow. Writes no record and never denies.
std::expected<void, std::string> handle_permission_request(shell::PermissionRequest& request,
                                                           const std::vector<shell::WebOrigin>& origins);

// The completions of one installation's stores.
struct MicrophoneAllowBookkeeping {
  std::size_t outstanding = 0;
  bool failed = false;
  std::string origins_text;  // every origin, joined with ", "
};

// One origin's store has finished: a Warn record for a failure; the Info record once the last
// store finished and none failed.
void record_microphone_allow_result(MicrophoneAllowBookkeeping& bookkeeping, const std::string& origin,
                                    const std::expected<void, std::string>& result);

}  // namespace palisor
