// The JSON form of menu entries and changes, as the headless shell writes them:
//   entry: {"id", "kind", "label", "enabled", "accelerator" (text or null)} and, by kind,
//          "checked" (check), "entries" (submenu), "role" (standard);
//   change: {"menu_op": "insert", "menu", "position", "entry"}, {"menu_op": "append", "menu",
//          "entry"}, {"menu_op": "remove", "menu", "id"}, {"menu_op": "set_enabled", "id",
//          "enabled"}, {"menu_op": "set_checked", "id", "checked"}.
// Pure functions.
#pragma once

#include "platform/shell/ipc.hpp"
#include "platform/shell/menu/menu_model.hpp"

#include <vector>

namespace palisor::shell {

OrderedJson menu_entry_json(const MenuEntryView& entry);
OrderedJson menu_entries_json(const std::vector<MenuEntryView>& entries);
OrderedJson menu_change_json(const MenuChange& change);

}  // namespace palisor::shell
