// The menu state the page sends (`MenuState`, with its `RecentStudent` records) and
// set_menu_state, which brings the menu in line with it: the recent entries and Local AI placed or
// taken out, Local AI's mark, four enabled states and the Recent Students entries. It changes
// only what differs from what it last applied, inserts only what is absent and removes only what
// is present, so a call after one that failed half-way repairs the menu. Main thread.
#pragma once

#include "core/command.hpp"
#include "menu/app_menu.hpp"

#include <expected>
#include <string>
#include <type_traits>
#include <vector>

namespace palisor::menu {

struct MenuState {
  bool navigation_locked = false;
  bool export_available = false;
  bool recent_available = false;
  bool has_last_session = false;
  std::vector<RecentStudent> recent_students;
  bool ai_available = false;
  bool ai_enabled = false;
};

// Applies `state`; the first failure of the facility ends it with the facility's text. What was
// done stays done; the value of the failing step keeps its old value (the recent list becomes
// unknown once its rebuild began), so the next call repeats that step.
std::expected<void, std::string> set_menu_state(MenuHandles& handles, const MenuState& state);

// The command set_menu_state.
std::vector<command::CommandSpec> menu_state_commands();

// The keys of its JSON object, for the command reference.
std::vector<std::string> record_fields(std::type_identity<MenuState>);

}  // namespace palisor::menu

namespace palisor {
// Objects (or arrays in field order) with every key required; other keys are ignored.
template <>
std::expected<menu::MenuState, std::string> read_record<menu::MenuState>(Json&& value);
}  // namespace palisor
