// What the program hands its shell: the framework's strict Base64 codec, the page server over the
// embedded assets with the context's policy, the permission manifest and its scopes below the
// application data folder, and the URL-open pattern.
#pragma once

#include "core/config.hpp"
#include "platform/shell/shell_operations.hpp"

#include <filesystem>
#include <optional>

namespace palisor::app {

// The framework's codec behind the shell's interface.
shell::Base64Codec core_base64_codec();

// The services of `context`; without a data folder no path is in any scope.
shell::ShellServices shell_services(const config::AppContext& context,
                                    const std::optional<std::filesystem::path>& app_data);

}  // namespace palisor::app
