// The constant application context of this build. Host names, the update endpoint and its key
// come from the build settings; an empty setting leaves its entry out of the policy.
#include "core/config.hpp"

#include "build_settings.hpp"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace palisor::config {
namespace {

// Sources followed by the non-empty build settings among `optional_sources`.
std::vector<std::string> sources(std::initializer_list<const char*> fixed,
                                 std::initializer_list<const char*> optional_sources = {}) {
  std::vector<std::string> out(fixed.begin(), fixed.end());
  for (const char* source : optional_sources) {
    // Null is tested before the first character is read. An empty string kept here would become an
    // empty source, which csp_text would write as a stray space.
    if (source != nullptr && *source != '\0') out.emplace_back(source);
  }
  return out;
}

// A literal for the pattern: every ASCII punctuation character escaped ("." matches only a dot).
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // strchr also finds the terminating NUL of its search string, so without the second test a NUL
    // in the text would gain a backslash. Example: "a.b-c" becomes "a\.b\-c".
    if (std::strchr("\\^$.|?*+()[]{}/-", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

WindowConfig main_window() {
  WindowConfig w;
  // AppContext::window finds this entry by comparing the label exactly, so a lookup must use the
  // same spelling.
  w.label = "main";
  w.create_at_start = false;
  w.page = "index.html";
  w.title = "Palisor";
  w.width = 1200;
  w.height = 800;
  w.min_width = 680;
  w.min_height = 540;
  w.center = true;
  w.prevent_overflow = true;
  w.prevent_overflow_margin = 0;
  w.resizable = true;
  w.maximizable = w.minimizable = w.closable = true;
  w.maximized = w.fullscreen = false;
  w.visible = true;
  w.focus = w.focusable = true;
  w.decorations = true;
  w.shadow = true;
  w.transparent = false;
  w.always_on_top = w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.incognito = false;
  w.use_https_scheme = false;
  w.javascript_disabled = false;
  w.general_autofill = false;
  w.title_bar_overlay = true;
  w.hidden_title = true;
  w.allow_link_preview = true;
  return w;
}

std::vector<CspDirective> content_security_policy() {
  using namespace palisor::build;
  // csp_text writes the directives in this order. base-uri needs its own entry because browsers do
  // not fall back to default-src for it.
  return {
      {"default-src", sources({"'self'"})},
      {"script-src", sources({"'self'", "'wasm-unsafe-eval'"})},
      {"worker-src", sources({"'self'", "blob:"})},
      {"style-src", sources({"'self'", "'unsafe-inline'"})},
      {"font-src", sources({"'self'", "data:"})},
      {"connect-src", sources({"'self'", "ipc:", "http://ipc.localhost"},
                              {kAnalyticsOrigin, kFeedbackOrigin, kCrashReportHosts})},
      {"img-src", sources({"'self'", "data:", "blob:"})},
      {"frame-src", sources({"'self'", "blob:"}, {kFormsOrigin})},
      {"object-src", sources({"'none'"})},
      {"base-uri", sources({"'self'"})},
      {"media-src", sources({"'self'", "asset:", "http://asset.localhost"})},
  };
}

}  // namespace

// Returns a pointer into windows, valid only while that container is left unchanged. The first
// matching label wins, and an unknown label gives null.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const OrderedJson* AppContext::plugin(std::string_view name) const {
  // Binding by reference matters: the returned address must be that of the stored value, not of a
  // loop copy.
  for (const auto& [plugin_name, value] : plugins) {
    if (plugin_name == name) return &value;
  }
  return nullptr;
}

std::string csp_text(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    // The separator goes before each directive but the first, so the text has none at either end:
    // "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string url_open_pattern(std::string_view site_host, std::string_view docs_host, std::string_view support_email) {
  std::vector<std::string> forms;
  if (!site_host.empty()) {
    // After the host, nothing, "/" or "/privacy/companion/" matches, while "/pricing" does not.
    forms.push_back(fmt::format("https://{}(?:/(?:terms|privacy(?:/companion)?|security|docs|third-party-notices))?/?",
                                literal(site_host)));
  }
  // The path class has no dot, "?" or "#", so a docs link with a file extension, query or fragment
  // does not match.
  if (!docs_host.empty()) forms.push_back(fmt::format("https://{}(?:/[A-Za-z0-9_/-]*)?", literal(docs_host)));
  // Added unconditionally, so forms is never empty and the pattern cannot shrink to one that
  // matches the empty string.
  forms.push_back(literal("https://www.apple.com/legal/internet-services/itunes/dev/stdeula/"));
  // The address must end the link, so a "?subject=" suffix is refused.
  if (!support_email.empty()) forms.push_back("mailto:" + literal(support_email));
  // The outer group makes both anchors hold for every alternative. Without it, "^" would bind only
  // to the first form and "$" only to the last.
  return fmt::format("^(?:{})$", fmt::join(forms, "|"));
}

AppContext generated_context(std::shared_ptr<const AssetTable> assets) {
  using namespace palisor::build;
  AppContext c;
  // Set first because the package information below reads the version and product name back from
  // it.
  c.identity = IdentityConfig{"Palisor", "Palisor", build::kVersion, build::kIdentifier};
  c.windows.push_back(main_window());

  c.security.csp = content_security_policy();
  c.security.asset_scope_allow = {"palisor-data/interviews/**"};

  c.build.frontend_dist = "../dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.sidecars = {"binaries/palisor-infer", "binaries/palisor-audio", "binaries/palisor-ble-helper"};

  OrderedJson shell;
  shell["open"] = url_open_pattern("", "", kSupportEmail);
  OrderedJson updater;
  updater["endpoints"] = OrderedJson::array({kUpdateEndpoint});
  updater["pubkey"] = kUpdatePubkey;
  c.plugins.emplace_back("shell", std::move(shell));
  c.plugins.emplace_back("updater", std::move(updater));

  auto version = Semver::parse(c.identity.version);
  // A malformed version setting stops construction here, before *version is read.
  if (!version) throw std::logic_error("the built-in version is not a semantic version: " + version.error());
  c.package = PackageInfo{c.identity.product_name, std::move(*version), "Behavioral observation and data collection",
                          "palisor"};

  // The local variable shell does not hide the namespace, since lookup of a name before "::"
  // ignores variables.
  c.permissions = std::make_shared<const PermissionManifest>(shell::program_permission_manifest());
  c.assets = std::move(assets);
  return c;
}

}  // namespace palisor::config
