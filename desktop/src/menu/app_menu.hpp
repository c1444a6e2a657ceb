// The program's application menu: File, Edit, View and Help, built once by build_app_menu through
// the shell's menu facility, with the entries that change later kept in MenuHandles. Three entries
// are made but placed in no menu at first (Recent Students, Open Latest Session Results, Local
// AI); set_menu_state places them. Every label the program hands over passes escape_menu_label.
#pragma once

#include "core/app_handle.hpp"
#include "platform/shell/menu/menu_model.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::menu {

inline constexpr std::string_view kLogTarget = "palisor_lib::menu";

// The ids the program matches on (clicks, set_menu_state, the title popups).
namespace ids {
inline constexpr std::string_view kFileMenu = "menu.file";
inline constexpr std::string_view kEditMenu = "menu.edit";
inline constexpr std::string_view kViewMenu = "menu.view";
inline constexpr std::string_view kHelpMenu = "menu.help";
inline constexpr std::string_view kNewSession = "file.new_session";
inline constexpr std::string_view kExportSession = "file.export_session";
inline constexpr std::string_view kOpenLastSession = "file.open_last_session";
inline constexpr std::string_view kRecentMenu = "file.recent";
inline constexpr std::string_view kRecentEmpty = "file.recent_empty";
inline constexpr std::string_view kRecentPrefix = "file.recent.";
inline constexpr std::string_view kPreferences = "app.preferences";
inline constexpr std::string_view kLocalAi = "app.local_ai";
inline constexpr std::string_view kQuit = "app.quit";
inline constexpr std::string_view kCheckUpdates = "app.check_updates";
inline constexpr std::string_view kZoomIn = "view.zoom_in";
inline constexpr std::string_view kZoomOut = "view.zoom_out";
inline constexpr std::string_view kZoomReset = "view.zoom_reset";
inline constexpr std::string_view kDocs = "help.docs";
inline constexpr std::string_view kWhatsNew = "help.whats_new";
inline constexpr std::string_view kWebsite = "help.website";
inline constexpr std::string_view kFeedback = "help.feedback";
inline constexpr std::string_view kSupport = "help.support";
inline constexpr std::string_view kAbout = "help.about";
}  // namespace ids

// Doubles every "&", so that the facility shows it instead of taking it for an access key.
std::string escape_menu_label(std::string_view label);

// One recently opened student as the page names it; equal when both texts are equal byte for byte.
struct RecentStudent {
  std::string id;
  std::string name;
  bool operator==(const RecentStudent&) const = default;
};

// The menu's changeable entries and what set_menu_state last applied, each value behind its own
// lock (order: recent_available, ai_available, ai_enabled, recent_students). Registered once by
// build_app_menu; the handles stay valid for the life of the program.
struct MenuHandles {
  static constexpr std::string_view state_name = "MenuHandles";

  explicit MenuHandles(shell::MenuFacility& made_by) : facility(made_by) {}

  shell::MenuFacility& facility;  // the facility that made the entries; lives as long as the shell
  shell::MenuHandle file_menu;
  shell::MenuHandle new_session;
  shell::MenuHandle open_last_session;
  shell::MenuHandle export_session;
  shell::MenuHandle recent_menu;
  shell::MenuHandle settings_menu;  // the submenu holding Settings…: the File submenu
  shell::MenuHandle local_ai;

  std::mutex recent_available_mutex;
  bool recent_available = false;
  std::mutex ai_available_mutex;
  bool ai_available = false;
  std::mutex ai_enabled_mutex;
  bool ai_enabled = false;
  std::mutex recent_students_mutex;
  // The list the Recent Students submenu was last built from; none while a rebuild that did not
  // finish left the submenu unknown (the next call rebuilds it whatever its list).
  std::optional<std::vector<RecentStudent>> recent_students = std::vector<RecentStudent>{};
};

// The entries of the Recent Students submenu: one enabled item per student in order (label the
// escaped name, id "file.recent." + the id), or the one disabled "No Recent Students"
// ("file.recent_empty") for an empty list; or the facility's first failure.
shell::MenuResult<std::vector<shell::MenuHandle>> recent_student_items(shell::MenuFacility& facility,
                                                                       const std::vector<RecentStudent>& students);

// Builds the application menu through `facility` and registers MenuHandles; answers the menu or
// the facility's first failure (nothing is logged). Main thread, once.
shell::MenuResult<std::shared_ptr<const shell::AppMenu>> build_app_menu(const AppHandle& app,
                                                                        shell::MenuFacility& facility);

// build_app_menu, then the shell installs the menu as the application menu; answers the first
// failure of either, which fails the start.
std::expected<void, std::string> install_app_menu(const AppHandle& app, shell::MenuFacility& facility);

}  // namespace palisor::menu
