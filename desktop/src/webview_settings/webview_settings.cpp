#include "webview_settings/webview_settings.hpp"

#include "core/logging.hpp"

namespace palisor {
namespace {

constexpr std::string_view kSettingsLogTarget = "palisor_lib::webview_settings";

}  // namespace

void apply_webview_settings(shell::ShellPort& shell, const std::string& window) {
  // The answer is read where the shell holds it, not copied: a copy of the expected's union, made
  // in this batch's inlined call, was where GCC 12 at -O3 lost track of which member is set.
  shell.with_webview(window, [](const std::expected<shell::WebViewControl*, std::string>& view) {
    if (!view) return logging::warn(kSettingsLogTarget, "webview settings: could not reach the webview: {}", view.error());
    shell::WebViewControl& control = **view;
    if (auto keys = control.disable_browser_accelerator_keys(); !keys) {
      logging::warn(kSettingsLogTarget, "webview settings: could not turn off browser accelerator keys: {}", keys.error());
    }
    // Runs whether the keys step succeeded or not.
    if (auto drops = control.disallow_external_drops(); !drops) {
      logging::warn(kSettingsLogTarget, "webview settings: could not turn off external file drops: {}", drops.error());
    }
  });
}

}  // namespace palisor
