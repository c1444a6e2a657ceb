/*
 * Builds the application menu from the leaves up through a menu facility: items first, then the
 * submenus that hold them, then the menu of four submenus. Entries that change later go into a
 * MenuHandles, which build_app_menu registers in the app state for set_menu_state and the click
 * handler to find. The facility's first failure ends the build and travels unchanged through
 * install_app_menu, which otherwise passes the finished menu to the shell. recent_student_items
 * serves both this first build and each later rebuild of the student list.
 */
#include "menu/app_menu.hpp"

namespace palisor::menu {

namespace {

using shell::MenuFacility;
using shell::MenuHandle;
using shell::MenuItemSpec;
using shell::MenuResult;

// The items of the table, each label escaped.
MenuItemSpec spec(std::string_view id, std::string_view label, bool enabled = true,
                  std::optional<std::string> accelerator = std::nullopt) {
  // The label is escaped here, so callers pass plain text; text that was already escaped would
  // have its "&" doubled again.
  return MenuItemSpec{std::string(id), escape_menu_label(label), enabled, std::move(accelerator)};
}

}  // namespace

// Works byte by byte, which leaves UTF-8 intact because the byte for "&" does not occur inside a
// multi-byte character. "R&D" becomes "R&&D"; applied again it would become "R&&&&D", so escape a
// label exactly once.
std::string escape_menu_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

// The items are created but belong to no submenu yet; the caller places them. On a failure the
// items made so far are dropped with the vector and only the error is returned.
MenuResult<std::vector<MenuHandle>> recent_student_items(MenuFacility& facility,
                                                         const std::vector<RecentStudent>& students) {
  std::vector<MenuHandle> items;
  if (students.empty()) {
    // The placeholder's id "file.recent_empty" does not begin with the prefix "file.recent.", so
    // handle_menu_event cannot mistake it for a student.
    auto empty = facility.create_item(spec(ids::kRecentEmpty, "No Recent Students", false));
    if (!empty) return std::unexpected(std::move(empty.error()));
    items.push_back(std::move(*empty));
    return items;
  }
  items.reserve(students.size());
  for (const RecentStudent& student : students) {
    // Only the name is escaped, since the id is matched and not shown. A student with id "42" gets
    // "file.recent.42", from which handle_menu_event cuts the prefix to recover "42".
    auto entry = facility.create_item(
        MenuItemSpec{std::string(ids::kRecentPrefix) + student.id, escape_menu_label(student.name), true, std::nullopt});
    if (!entry) return std::unexpected(std::move(entry.error()));
    items.push_back(std::move(*entry));
  }
  return items;
}

// Children are made before their submenu because create_submenu takes the finished handles.
// PALISOR_MENU_TRY expands to several statements that declare both `name` and `name_made` in the
// surrounding scope, so it cannot be the body of an unbraced if, and a name can be used once per
// scope.
MenuResult<std::shared_ptr<const shell::AppMenu>> build_app_menu(const AppHandle& app, MenuFacility& facility) {
  // Each step answers the facility's failure as it is.
#define PALISOR_MENU_TRY(name, expr) \
  auto name##_made = (expr);         \
  if (!name##_made) return std::unexpected(std::move(name##_made.error())); \
  MenuHandle name = std::move(*name##_made)

  // The items, in the order they are made.
  PALISOR_MENU_TRY(preferences, facility.create_item(spec(ids::kPreferences, "Settings\u2026", true, "CmdOrCtrl+,")));
  PALISOR_MENU_TRY(quit, facility.create_item(spec(ids::kQuit, "Exit", true, "CmdOrCtrl+Q")));
  PALISOR_MENU_TRY(new_session, facility.create_item(spec(ids::kNewSession, "New Session", true, "CmdOrCtrl+N")));
  // This entry and Export Report start disabled; set_menu_state enables them once the page reports
  // a last session or something to export.
  PALISOR_MENU_TRY(open_last, facility.create_item(spec(ids::kOpenLastSession, "Open Latest Session Results", false)));
  PALISOR_MENU_TRY(export_session, facility.create_item(spec(ids::kExportSession, "Export Report\u2026", false)));
  PALISOR_MENU_TRY(check_updates, facility.create_item(spec(ids::kCheckUpdates, "Check for Updates")));
  PALISOR_MENU_TRY(docs, facility.create_item(spec(ids::kDocs, "Palisor Documentation")));
  PALISOR_MENU_TRY(website, facility.create_item(spec(ids::kWebsite, "Palisor Website")));
  PALISOR_MENU_TRY(support, facility.create_item(spec(ids::kSupport, "Contact Support")));
  PALISOR_MENU_TRY(feedback, facility.create_item(spec(ids::kFeedback, "Send Feedback\u2026")));
  PALISOR_MENU_TRY(zoom_in, facility.create_item(spec(ids::kZoomIn, "Zoom In", true, "CmdOrCtrl+=")));
  PALISOR_MENU_TRY(zoom_out, facility.create_item(spec(ids::kZoomOut, "Zoom Out", true, "CmdOrCtrl+-")));
  PALISOR_MENU_TRY(zoom_reset, facility.create_item(spec(ids::kZoomReset, "Actual Size", true, "CmdOrCtrl+0")));
  PALISOR_MENU_TRY(whats_new, facility.create_item(spec(ids::kWhatsNew, "What's New")));

  // Local AI, explicitly unchecked.
  PALISOR_MENU_TRY(local_ai, facility.create_check_item(spec(ids::kLocalAi, "Local AI"), false));

  // Recent Students with what an empty list shows.
  auto recent_items = recent_student_items(facility, {});
  if (!recent_items) return std::unexpected(std::move(recent_items.error()));
  // Built from an empty list to agree with the initial value of MenuHandles::recent_students. A
  // first set_menu_state without students therefore finds nothing to rebuild.
  PALISOR_MENU_TRY(recent, facility.create_submenu(std::string(ids::kRecentMenu), escape_menu_label("Recent Students"),
                                                   true, *recent_items));

  PALISOR_MENU_TRY(file_separator_1, facility.create_separator());
  PALISOR_MENU_TRY(file_separator_2, facility.create_separator());
  PALISOR_MENU_TRY(file_separator_3, facility.create_separator());
  // The recent entries and Local AI are left out, matching the false defaults in MenuHandles. New
  // Session has to stay at index 0, because set_menu_state inserts Recent Students at index 1,
  // directly under it.
  PALISOR_MENU_TRY(file, facility.create_submenu(std::string(ids::kFileMenu), "File", true,
                                                 {new_session, file_separator_1, export_session, file_separator_2,
                                                  preferences, file_separator_3, quit}));

  auto handles = std::make_shared<MenuHandles>(facility);
  handles->file_menu = file;
  handles->new_session = new_session;
  handles->open_last_session = open_last;
  handles->export_session = export_session;
  handles->recent_menu = recent;
  // Settings sits in the File submenu, so both fields hold the same handle. Moving Settings to
  // another submenu means changing this line too, or Local AI could not be placed under it.
  handles->settings_menu = file;
  handles->local_ai = local_ai;
  // The pointer is moved away here, so every field has to be filled in above.
  app.state().manage(std::move(handles));

  // Collects seven entries: Undo, Redo, a separator, Cut, Copy, Paste and Select All. Each loop
  // body is its own scope, which is why both can use the macro name `standard`.
  std::vector<MenuHandle> edit_entries;
  for (shell::StandardEditItem item : {shell::StandardEditItem::Undo, shell::StandardEditItem::Redo}) {
    PALISOR_MENU_TRY(standard, facility.create_standard_item(item));
    edit_entries.push_back(std::move(standard));
  }
  PALISOR_MENU_TRY(edit_separator, facility.create_separator());
  edit_entries.push_back(std::move(edit_separator));
  for (shell::StandardEditItem item : {shell::StandardEditItem::Cut, shell::StandardEditItem::Copy,
                                       shell::StandardEditItem::Paste, shell::StandardEditItem::SelectAll}) {
    PALISOR_MENU_TRY(standard, facility.create_standard_item(item));
    edit_entries.push_back(std::move(standard));
  }
  PALISOR_MENU_TRY(edit, facility.create_submenu(std::string(ids::kEditMenu), "Edit", true, edit_entries));

  PALISOR_MENU_TRY(view, facility.create_submenu(std::string(ids::kViewMenu), "View", true, {zoom_in, zoom_out, zoom_reset}));

  PALISOR_MENU_TRY(about, facility.create_item(spec(ids::kAbout, "About Palisor")));
  PALISOR_MENU_TRY(help_separator_1, facility.create_separator());
  PALISOR_MENU_TRY(help_separator_2, facility.create_separator());
  PALISOR_MENU_TRY(help_separator_3, facility.create_separator());
  PALISOR_MENU_TRY(help, facility.create_submenu(std::string(ids::kHelpMenu), "Help", true,
                                                 {docs, whats_new, website, help_separator_1, check_updates,
                                                  help_separator_2, feedback, support, help_separator_3, about}));
#undef PALISOR_MENU_TRY

  // The submenus appear in this order. Their ids are the ones title_submenu_id answers, so a title
  // popup can find its submenu by id.
  return facility.create_app_menu({file, edit, view, help});
}

// If the build fails, the shell is not asked to install anything.
std::expected<void, std::string> install_app_menu(const AppHandle& app, MenuFacility& facility) {
  auto menu = build_app_menu(app, facility);
  if (!menu) return std::unexpected(std::move(menu.error()));
  return app.shell().install_app_menu(std::move(*menu));
}

}  // namespace palisor::menu
