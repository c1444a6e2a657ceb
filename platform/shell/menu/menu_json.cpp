/*
 * Turns the model's copies of menu entries and changes into JSON values. menu_entry_json and
 * menu_entries_json call each other, so a submenu comes out as a nested tree, and menu_change_json
 * puts such a tree into an insert or append. It reads views, not live entries, so it takes no
 * lock.
 */
#include "platform/shell/menu/menu_json.hpp"

namespace palisor::shell {

OrderedJson menu_entry_json(const MenuEntryView& entry) {
  OrderedJson out;
  out["id"] = entry.id;
  out["kind"] = menu_kind_name(entry.kind);
  out["label"] = entry.label;
  out["enabled"] = entry.enabled;
  // The key is written even without an accelerator; both branches are wrapped because the
  // conditional needs one common type.
  out["accelerator"] = entry.accelerator ? OrderedJson(*entry.accelerator) : OrderedJson(nullptr);
  if (entry.kind == MenuEntryKind::Check) out["checked"] = entry.checked;
  if (entry.kind == MenuEntryKind::Submenu) out["entries"] = menu_entries_json(entry.entries);
  if (entry.kind == MenuEntryKind::Standard && entry.role) out["role"] = standard_role_name(*entry.role);
  return out;
}

OrderedJson menu_entries_json(const std::vector<MenuEntryView>& entries) {
  // Made an array at once, as a default value would be null and an empty submenu must read as [].
  OrderedJson out = OrderedJson::array();
  for (const MenuEntryView& entry : entries) out.push_back(menu_entry_json(entry));
  return out;
}

OrderedJson menu_change_json(const MenuChange& change) {
  OrderedJson out;
  switch (change.op) {
    case MenuChange::Op::Insert:
      out["menu_op"] = "insert";
      out["menu"] = change.menu;
      out["position"] = change.position;
      // A change that carries no entry keeps the key, with null.
      out["entry"] = change.entry ? menu_entry_json(*change.entry) : OrderedJson(nullptr);
      break;
    case MenuChange::Op::Append:
      out["menu_op"] = "append";
      out["menu"] = change.menu;
      out["entry"] = change.entry ? menu_entry_json(*change.entry) : OrderedJson(nullptr);
      break;
    case MenuChange::Op::Remove:
      out["menu_op"] = "remove";
      out["menu"] = change.menu;
      out["id"] = change.id;
      break;
    case MenuChange::Op::SetEnabled:
      out["menu_op"] = "set_enabled";
      out["id"] = change.id;
      out["enabled"] = change.value;
      break;
    case MenuChange::Op::SetChecked:
      out["menu_op"] = "set_checked";
      out["id"] = change.id;
      out["checked"] = change.value;
      break;
  }
  return out;
}

}  // namespace palisor::shell
