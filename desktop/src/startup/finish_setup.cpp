#include "startup/finish_setup.hpp"

#include "app/app_identity.hpp"
#include "companion/bridge_start.hpp"
#include "companion/inbox.hpp"
#include "startup/backup_ticker.hpp"

#include <fmt/format.h>

namespace palisor::startup {

std::expected<shell::WindowSpec, std::string> main_window_spec(const config::AppContext& context) {
  const config::WindowConfig* entry = context.window("main");
  if (entry == nullptr) return std::unexpected(std::string("the configuration has no window labelled main"));
  shell::WindowSpec spec;
  spec.label = entry->label;
  spec.page = entry->page;
  spec.title = entry->title;
  spec.width = entry->width;
  spec.height = entry->height;
  spec.min_width = entry->min_width;
  spec.min_height = entry->min_height;
  spec.resizable = entry->resizable;
  spec.centered = entry->center;
  return spec;
}

std::expected<void, std::string> finish_setup(const AppHandle& app, std::shared_ptr<db::DbState> db,
                                              const StartupPorts& ports) {
  app.state().manage(std::move(db));
  if (auto data_dir = app_identity::app_data_dir(ports.env)) companion::clean_up_bundle_inbox(*data_dir, ports.files);
  companion::start_companion_bridge(app);
  start_automatic_backup_ticker(app, snapshots::SnapshotIo{ports.files, app.runtime().clock(), ports.env});

  auto spec = main_window_spec(app.context());
  if (!spec) return std::unexpected(fmt::format("Palisor could not open its window: {}", spec.error()));
  if (auto opened = app.shell().create_window(*spec); !opened) {
    return std::unexpected(fmt::format("Palisor could not open its window: {}", opened.error()));
  }
  return {};
}

}  // namespace palisor::startup
