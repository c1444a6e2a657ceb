#include "webview_settings/webview_settings.hpp"

#include "core/logging.hpp"

namespace palisor {
namespace {

constexpr std::string_view kSettingsLogTarget = "palisor_lib::webview_settings";

}  // namespace

void apply_webview_settings(shell::ShellPort& shell, const std::string& window) {
  shell.with_webview(window, [](std::expected<shell::WebViewControl*, std::string> view) {
    if (!view) return logging::warn(kSettingsLogTarget, "webview settings: could not reach the webview: {}", view.error());
    if (auto keys = (*view)->disable_browser_accelerator_keys(); !keys) {
      logging::warn(kSettingsLogTarget, "webview settings: could not turn off browser accelerator keys: {}", keys.error());
    }
    // Runs whether the keys step succeeded or not.
    if (auto drops = (*view)->disallow_external_drops(); !drops) {
      logging::warn(kSettingsLogTarget, "webview settings: could not turn off external file drops: {}", drops.error());
    }
  });
}

}  // namespace palisor
