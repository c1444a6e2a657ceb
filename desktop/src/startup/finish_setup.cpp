/*
 * Turns an opened database into a running program with its main window. The steps run in a fixed
 * order, and only the window steps can answer an error: a missing "main" entry and a failed
 * creation both come back as text under the same prefix. By then the database is registered and
 * the bridge and ticker have been started, and nothing here undoes that.
 */
#include "startup/finish_setup.hpp"

#include "core/app_identity.hpp"
#include "companion/bridge_start.hpp"
#include "companion/inbox.hpp"
#include "startup/backup_ticker.hpp"
#include "webview_permissions/webview_permissions.hpp"
#include "webview_settings/webview_settings.hpp"

#include <fmt/format.h>

namespace palisor::startup {

std::expected<shell::WindowSpec, std::string> main_window_spec(const config::AppContext& context) {
  const config::WindowConfig* entry = context.window("main");
  if (entry == nullptr) return std::unexpected(std::string("the configuration has no window labelled main"));
  shell::WindowSpec window;
  window.label = entry->label;
  window.page = entry->page;
  window.title = entry->title;
  window.width = entry->width;
  window.height = entry->height;
  window.min_width = entry->min_width;
  window.min_height = entry->min_height;
  window.resizable = entry->resizable;
  window.centered = entry->center;
  return window;
}

std::expected<void, std::string> finish_setup(const AppHandle& app, std::shared_ptr<db::DbState> db,
                                              const StartupPorts& ports) {
  // `db` is moved from here, so the lock question below goes through `app` and later code must not
  // use the pointer.
  app.state().manage(std::move(db));
  // Only the instance lock's holder clears interrupted landings: a copy that started without the
  // lock may be beside one that is landing a bundle now.
  if (auto data_dir = app_identity::app_data_dir(ports.env); data_dir && db::holds_instance_lock(app)) {
    // Skipped without a message when the data folder cannot be determined; the start goes on
    // either way.
    companion::clean_up_bundle_inbox(*data_dir, ports.files);
  }
  companion::start_companion_bridge(app);
  start_automatic_backup_ticker(app, snapshots::SnapshotIo{ports.files, app.runtime().clock(), ports.env});

  auto window = main_window_spec(app.context());
  if (!window) return std::unexpected(fmt::format("Palisor could not open its window: {}", window.error()));
  if (auto opened = app.shell().create_window(*window); !opened) {
    return std::unexpected(fmt::format("Palisor could not open its window: {}", opened.error()));
  }
  // A shell with web views: the permission handling first, then the settings.
  if (app.shell().shows_webviews()) {
    // Reached only once the window exists, since both calls find it by its label.
    install_webview_permissions(app.shell(), window->label, app_origins());
    apply_webview_settings(app.shell(), window->label);
  }
  return {};
}

}  // namespace palisor::startup
