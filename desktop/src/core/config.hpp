// The application context the program is built with: identity, the main window record, the
// content security policy, bundle and plugin settings, the package information, the permission
// manifest and the embedded asset table. Built once by
// generated_context() on the configuration thread; immutable afterwards and read from any thread.
#pragma once

#include "core/json.hpp"
#include "core/semver.hpp"
#include "platform/shell/asset_table.hpp"
#include "platform/shell/permissions/manifest.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor::config {

struct IdentityConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

// One window of the configuration. Optional members are "not set": the shell's default applies.
struct WindowConfig {
  std::string label;
  bool create_at_start = false;
  std::string page;
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool prevent_overflow = false;  // keep the new window inside the monitor's work area
  double prevent_overflow_margin = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool maximized = false, fullscreen = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool incognito = false, use_https_scheme = false, javascript_disabled = false, general_autofill = false;
  std::optional<bool> devtools;
  std::optional<std::string> theme, background_color, user_agent, proxy_url;
  // Settings that only other operating systems apply.
  bool title_bar_overlay = false, hidden_title = false, allow_link_preview = false;
};

// One policy directive with its sources in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct SecurityConfig {
  std::vector<CspDirective> csp;
  std::optional<std::vector<CspDirective>> dev_csp;  // not set: the same policy in development
  bool freeze_prototype = false;
  bool shell_adds_script_hashes = true;  // the asset server adds the pages' script hashes
  // Asset-protocol scope: patterns below the application data folder.
  std::vector<std::string> asset_scope_allow;
  std::vector<std::string> asset_scope_deny;
  std::vector<std::string> capabilities;  // empty: the permission manifest is the whole grant set
  bool isolation_frame = false;
  bool inject_global_shell_object = false;
};

struct BuildConfig {
  std::string frontend_dist;
  std::optional<std::string> dev_url;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> sidecars;  // programs shipped beside the executable
};

struct PackageInfo {
  std::string product_name;
  Semver version;
  std::string description;
  std::string package_name;
};

// The embedded front-end assets (written by the build) and the permission manifest.
using AssetTable = shell::AssetTable;
using PermissionManifest = shell::PermissionManifest;

struct AppContext {
  IdentityConfig identity;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  std::vector<std::pair<std::string, OrderedJson>> plugins;  // in order: "shell", "updater"
  PackageInfo package;
  std::shared_ptr<const PermissionManifest> permissions;
  std::shared_ptr<const AssetTable> assets;  // null when the caller passed none
  std::optional<std::vector<std::uint8_t>> default_window_icon_rgba;  // 16x16 RGBA; not built yet

  // The window record with this label, if the configuration has one.
  const WindowConfig* window(std::string_view label) const;
  // The settings of a plugin, if the configuration has them.
  const OrderedJson* plugin(std::string_view name) const;
};

// The policy text: directives joined by "; ", sources by single spaces.
std::string csp_text(const std::vector<CspDirective>& directives);

// The URL-open pattern: the whole-text forms the shell's URL opener admits. An empty host or
// address leaves its form out.
std::string url_open_pattern(std::string_view site_host, std::string_view docs_host, std::string_view support_email);

// The whole application context of this build.
AppContext generated_context(std::shared_ptr<const AssetTable> assets = nullptr);

}  // namespace palisor::config
