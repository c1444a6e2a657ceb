/*
 * Holds the table of which window may call which operation and answers questions against it.
 * program_permission_manifest() fills the table: grants under "area.operation" names, known but
 * ungranted names, and scopes that narrow a grant. decide() matches a window label against the
 * grants with label_matches() and returns a Decision pointing at the scopes that apply;
 * program_permitted() tests a program start against a list of such scopes. Those pointers lead
 * into the manifest, so it must outlive the Decision.
 */
#include "platform/shell/permissions/manifest.hpp"

#include <algorithm>
#include <initializer_list>

namespace palisor::shell {
namespace {

// Ties the "shell.spawn" grant to its entry in operation_scopes; both places must use the same
// number, or decide() finds no scope for the grant.
constexpr std::uint64_t kProgramStartScope = 1;

// Adds one grant per operation and window, without a scope. Repeated calls for an operation add to
// its list: "window" with "title" for "main" and "recovery" leaves two grants under
// "window.title".
void grant(PermissionManifest& m, std::string_view area, std::initializer_list<std::string_view> operations,
           std::initializer_list<std::string_view> windows) {
  for (std::string_view op : operations) {
    auto& grants = m.grants[std::string(area) + "." + std::string(op)];
    for (std::string_view w : windows) grants.push_back(OperationGrant{std::string(w), true, std::nullopt});
  }
}

// Records names that exist but have no grant, so that decide() answers "is not granted to window"
// for them instead of "unknown shell operation".
void known(PermissionManifest& m, std::string_view area, std::initializer_list<std::string_view> operations) {
  for (std::string_view op : operations) m.ungranted.push_back(std::string(area) + "." + std::string(op));
}

}  // namespace

PermissionManifest program_permission_manifest() {
  PermissionManifest m;
  const auto MR = {std::string_view("main"), std::string_view("recovery")};
  const auto M = {std::string_view("main")};
  const auto P = {std::string_view("print-preview-*")};

  grant(m, "app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                   "remove_listener", "supports_multiple_windows"}, MR);
  grant(m, "event", {"listen", "unlisten", "emit", "emit_to"}, MR);
  grant(m, "window", {"get_all_windows", "available_monitors", "current_monitor", "primary_monitor",
                      "monitor_from_point", "cursor_position", "scale_factor", "inner_position", "outer_position",
                      "inner_size", "outer_size", "title", "theme", "activity_name", "scene_identifier",
                      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                      "is_always_on_top", "internal_toggle_maximize"}, MR);
  grant(m, "window", {"minimize", "toggle_maximize", "start_dragging", "close", "destroy"}, M);
  grant(m, "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}, MR);
  grant(m, "webview", {"create_webview_window", "set_webview_zoom"}, M);
  // The one grant with a pattern: a window labelled "print-preview-3" may print, while "main" is
  // refused.
  grant(m, "webview", {"print"}, P);
  grant(m, "path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                    "is_absolute"}, MR);
  grant(m, "image", {"new", "from_bytes", "from_path", "rgba", "size"}, MR);
  grant(m, "resources", {"close"}, MR);
  grant(m, "menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                    "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                    "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
                    "is_checked", "set_checked", "set_icon"}, MR);
  grant(m, "tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                    "set_title", "set_tooltip", "set_visible"}, MR);
  // The message box and the open dialog are granted to "main" twice; a second equal grant adds nothing.
  grant(m, "dialog", {"message", "save"}, M);
  grant(m, "dialog", {"message"}, M);
  grant(m, "dialog", {"open"}, MR);
  grant(m, "dialog", {"open"}, M);
  grant(m, "fs", {"copy_file", "exists", "mkdir", "open", "write", "read_dir", "read_file", "read_text_file",
                  "remove", "write_file", "write_text_file"}, M);
  grant(m, "shell", {"open", "spawn", "kill", "stdin_write"}, M);
  grant(m, "log", {"log"}, M);
  // Has to come after the "shell" grants above: grant() leaves the scope empty, and front() needs
  // the list to hold an entry. That list has a single grant, the one for "main".
  m.grants["shell.spawn"].front().scope = kProgramStartScope;

  known(m, "process", {"exit", "restart"});
  known(m, "updater", {"check", "download", "install", "download_and_install"});
  known(m, "fs", {"create", "read", "read_text_file_lines", "read_text_file_lines_next", "rename", "seek", "stat",
                  "lstat", "fstat", "truncate", "ftruncate", "watch", "unwatch",
                  "start_accessing_security_scoped_resource", "stop_accessing_security_scoped_resource"});
  known(m, "shell", {"execute"});
  known(m, "window", {"create", "show", "hide", "center", "maximize", "unmaximize", "unminimize",
                      "request_user_attention", "start_resize_dragging", "set_title", "set_size", "set_position",
                      "set_min_size", "set_max_size", "set_decorations", "set_focus", "set_icon", "set_effects",
                      "set_badge_count", "set_progress_bar", "set_cursor_icon", "set_always_on_top", "set_theme"});
  known(m, "webview", {"create_webview", "close", "show", "hide", "set_webview_size", "set_webview_position",
                       "set_webview_focus", "set_webview_background_color", "set_webview_auto_resize", "reparent",
                       "clear_all_browsing_data"});
  known(m, "app", {"app_show", "app_hide", "default_window_icon", "set_app_theme", "fetch_data_store_identifiers",
                   "remove_data_store", "set_dock_visibility"});

  ScopeSet programs;
  // The empty argument list is compared as it stands by program_permitted(), so this entry matches
  // a start without arguments and no other.
  programs.allow.emplace_back(ProgramEntry{"binaries/palisor-infer", true, {}});
  programs.allow.emplace_back(ProgramEntry{"binaries/palisor-audio", true, {}});
  m.operation_scopes.emplace(kProgramStartScope, std::move(programs));

  ScopeSet files;
  for (std::string_view pattern : {"palisor-data", "palisor-data/**", "palisor-data/audio", "palisor-data/audio/**",
                                   "palisor-data/audio-models", "palisor-data/audio-models/**"}) {
    // The variable stays in the pattern as a prefix; it is not replaced by a real directory here.
    // The first pattern becomes kAppDataVariable followed by "/palisor-data".
    files.allow.emplace_back(std::string(kAppDataVariable) + "/" + std::string(pattern));
  }
  // The key must equal the part of the operation name before the dot, since decide() looks the
  // scope up by it; "fs.open" and "fs.remove" thus share this one set.
  m.area_scopes.emplace("fs", std::move(files));
  m.checks_program_commands = false;
  return m;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy "*" matching with one backtrack point: linear in the label for each star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // The star is tested before the plain comparison, so a "*" in the pattern acts as a wildcard
    // even where the label has a "*" too. It first stands for nothing; mark remembers where its
    // text begins.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star lets that star take one more character and retries from there.
      // With "a*c" and "abcc", the star grows from "" to "b" and then "bc", after which the last
      // "c" matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over means the label ended too early: "main" does not match "mai". Trailing
  // stars were skipped just before, so "print-preview-*" also matches "print-preview-".
  return p == pattern.size();
}

std::string refused_text(std::string_view op, std::string_view reason) {
  return "shell operation " + std::string(op) + " refused: " + std::string(reason);
}

std::expected<Decision, std::string> decide(const PermissionManifest& manifest, std::string_view op,
                                            std::string_view window, bool local_page) {
  const auto granted = manifest.grants.find(op);
  // A name counts as known if it appears among the grants, the denials or the ungranted names;
  // this only selects the error text, and being known permits nothing yet.
  const bool is_known = granted != manifest.grants.end() || manifest.denied.contains(op) ||
                        std::find(manifest.ungranted.begin(), manifest.ungranted.end(), op) != manifest.ungranted.end();
  if (!is_known) return std::unexpected(std::string("unknown shell operation"));
  const std::string refusal = "shell operation " + std::string(op) + " is not granted to window " + std::string(window);
  const auto applies = [&](const OperationGrant& g) { return label_matches(g.window, window) && (local_page || !g.local_only); };
  // Denials are looked at before grants, so one that applies to the window wins over whatever
  // grants the operation has.
  if (auto denied = manifest.denied.find(op); denied != manifest.denied.end()) {
    if (std::any_of(denied->second.begin(), denied->second.end(), applies)) return std::unexpected(refusal);
  }
  // A page that is not local is refused here whatever the grants say, so the loop below runs for
  // local pages only.
  if (!local_page || granted == manifest.grants.end()) return std::unexpected(refusal);
  Decision decision;
  bool any = false;
  for (const OperationGrant& g : granted->second) {
    if (!applies(g)) continue;
    any = true;
    if (g.scope) {
      // Scopes of all matching grants are collected, not just the first. A scope number without an
      // entry adds nothing, and program_permitted() refuses when the list ends up empty.
      if (auto s = manifest.operation_scopes.find(*g.scope); s != manifest.operation_scopes.end()) {
        decision.operation_scopes.push_back(&s->second);
      }
    }
  }
  if (!any) return std::unexpected(refusal);
  // "fs.open" gives "fs". For a name without a dot, find() answers npos and substr() keeps the
  // whole name.
  const std::string_view area = op.substr(0, op.find('.'));
  if (auto s = manifest.area_scopes.find(area); s != manifest.area_scopes.end()) decision.area_scope = &s->second;
  return decision;
}

// The scope sets narrow each other: every one must allow the start and none may deny it. With the
// manifest's own set, "binaries/palisor-infer" as a sidecar without arguments passes; the same
// start with one argument matches no entry and is refused.
bool program_permitted(std::span<const ScopeSet* const> scopes, std::string_view program, bool sidecar,
                       std::span<const std::string> args) {
  const auto matches = [&](const ScopeEntry& e) {
    // An entry that holds something other than a ProgramEntry gives null and matches nothing. The
    // four-iterator std::equal also compares lengths, so a mere common beginning of the arguments
    // is not enough.
    const auto* p = std::get_if<ProgramEntry>(&e);
    return p != nullptr && p->name == program && p->sidecar == sidecar &&
           std::equal(p->args.begin(), p->args.end(), args.begin(), args.end());
  };
  // Without this test an empty list would skip the loop and be answered with true.
  if (scopes.empty()) return false;
  for (const ScopeSet* s : scopes) {
    if (std::none_of(s->allow.begin(), s->allow.end(), matches)) return false;
    if (std::any_of(s->deny.begin(), s->deny.end(), matches)) return false;
  }
  return true;
}

}  // namespace palisor::shell
