// The native menu as one model that every shell shares. The program makes and changes entries
// through MenuFacility, whose every operation may fail (FaultyMenuFacility fails a chosen one for
// tests); MenuModel is the facility the shells own. A shell draws a menu from the plain copies
// that view() answers and follows each later change through the observer; a click goes through
// click(), which also flips a check item's mark, as the platform's menus do.
//
// Entries are shared handles: an entry stays the same object whether or not it sits in a menu, and
// each sits in at most one submenu at a time (or at the top of one application menu), so a menu
// never holds itself. An entry's id and kind are fixed when it is made; the rest is read and
// changed under the model's one lock. Every member is safe from any thread. Taking an entry out
// costs the same wherever it sits, and placing one costs its position at most, so rebuilding a
// submenu of n entries costs n steps.
//
// Labels are kept as handed over: "&&" stands for one "&", a single "&" marks the next letter as
// the access key. Accelerators are written "CmdOrCtrl+N", "CmdOrCtrl+,", "CmdOrCtrl+=",
// "CmdOrCtrl+-", "CmdOrCtrl+0"…: CmdOrCtrl is the Ctrl key on Linux and Windows. Separators and
// standard edit items get ids from the model ("auto.<n>"); the standard items carry no label or
// shortcut of the program's: a shell shows the platform's own for their role and lets them act
// on the focused control.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::shell {

enum class MenuEntryKind { Item, Check, Submenu, Separator, Standard };

// The platform's standard edit items.
enum class StandardEditItem { Undo, Redo, Cut, Copy, Paste, SelectAll };

// "item", "check", "submenu", "separator", "standard".
std::string_view menu_kind_name(MenuEntryKind kind);
// "undo", "redo", "cut", "copy", "paste", "select_all".
std::string_view standard_role_name(StandardEditItem item);

// A plain copy of one entry and, for a submenu, of everything below it.
struct MenuEntryView {
  std::string id;
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string label;                       // as handed over; empty for separators
  bool enabled = true;
  std::optional<std::string> accelerator;  // none for separators, submenus and standard items
  bool checked = false;                    // check items only
  std::optional<StandardEditItem> role;    // standard items only
  std::vector<MenuEntryView> entries;      // submenus only, in order

  bool operator==(const MenuEntryView&) const = default;
};

class MenuModel;

// One entry of a model. Its id and kind never change; everything else is read through the model.
class MenuEntry {
 public:
  const std::string& id() const { return id_; }
  MenuEntryKind kind() const { return kind_; }

 private:
  friend class MenuModel;
  MenuEntry(const MenuModel* owner, std::string id, MenuEntryKind kind) : owner_(owner), id_(std::move(id)), kind_(kind) {}

  const MenuModel* owner_;
  std::string id_;
  MenuEntryKind kind_;
  // Under the model's lock:
  std::string label_;
  bool enabled_ = true;
  std::optional<std::string> accelerator_;
  bool checked_ = false;
  std::optional<StandardEditItem> role_;
  std::list<std::shared_ptr<MenuEntry>> entries_;  // submenus: in order
  MenuEntry* parent_ = nullptr;  // the submenu holding it; null when in none
  std::list<std::shared_ptr<MenuEntry>>::iterator place_;  // its node in parent_->entries_ while parent_ is set
  bool top_level_ = false;       // one of an application menu's own entries
};

using MenuHandle = std::shared_ptr<MenuEntry>;

// The application menu: its top-level entries (the program's submenus) in order; fixed once made.
struct AppMenu {
  std::vector<MenuHandle> entries;
};

// One change of a model, as its observer is told of it.
struct MenuChange {
  enum class Op { Insert, Append, Remove, SetEnabled, SetChecked };
  Op op = Op::Insert;
  std::string menu;          // Insert, Append, Remove: the submenu's id
  std::size_t position = 0;  // Insert: where the entry now is, counted from 0
  std::string id;            // Remove, SetEnabled, SetChecked: the entry's id
  bool value = false;        // SetEnabled: enabled; SetChecked: checked
  std::optional<MenuEntryView> entry;  // Insert, Append: the entry placed, with its own entries
};

// An operation's result; the error is the facility's text.
template <class T>
using MenuResult = std::expected<T, std::string>;

struct MenuItemSpec {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

// The operations the program makes menus with. Each may fail with the facility's text; a failed
// operation changes nothing.
class MenuFacility {
 public:
  virtual ~MenuFacility() = default;

  virtual MenuResult<MenuHandle> create_item(const MenuItemSpec& item) = 0;
  // The item is made with the given mark (the platform's own default is checked).
  virtual MenuResult<MenuHandle> create_check_item(const MenuItemSpec& item, bool checked) = 0;
  // A submenu holding `entries` in order; each must be in no menu yet.
  virtual MenuResult<MenuHandle> create_submenu(const std::string& id, const std::string& label, bool enabled,
                                                const std::vector<MenuHandle>& entries) = 0;
  virtual MenuResult<MenuHandle> create_separator() = 0;
  virtual MenuResult<MenuHandle> create_standard_item(StandardEditItem item) = 0;
  // The application menu with `entries` at its top, in order; each must be in no menu yet.
  virtual MenuResult<std::shared_ptr<const AppMenu>> create_app_menu(const std::vector<MenuHandle>& entries) = 0;

  // Places `entry` (in no menu yet) into `submenu` at `position` (0 to its count of entries).
  virtual MenuResult<void> insert(const MenuHandle& submenu, const MenuHandle& entry, std::size_t position) = 0;
  virtual MenuResult<void> append(const MenuHandle& submenu, const MenuHandle& entry) = 0;
  // Takes `entry` out of `submenu`; the entry lives on and may be placed again.
  virtual MenuResult<void> remove(const MenuHandle& submenu, const MenuHandle& entry) = 0;
  // The entries of `submenu`, in order.
  virtual MenuResult<std::vector<MenuHandle>> entries(const MenuHandle& submenu) = 0;
  // Any entry but a separator.
  virtual MenuResult<void> set_enabled(const MenuHandle& entry, bool enabled) = 0;
  // Check items only.
  virtual MenuResult<void> set_checked(const MenuHandle& entry, bool checked) = 0;
};

// The facility the shells own and draw from.
class MenuModel final : public MenuFacility {
 public:
  MenuModel() = default;
  MenuModel(const MenuModel&) = delete;
  MenuModel& operator=(const MenuModel&) = delete;

  MenuResult<MenuHandle> create_item(const MenuItemSpec& item) override;
  MenuResult<MenuHandle> create_check_item(const MenuItemSpec& item, bool checked) override;
  MenuResult<MenuHandle> create_submenu(const std::string& id, const std::string& label, bool enabled,
                                        const std::vector<MenuHandle>& entries) override;
  MenuResult<MenuHandle> create_separator() override;
  MenuResult<MenuHandle> create_standard_item(StandardEditItem item) override;
  MenuResult<std::shared_ptr<const AppMenu>> create_app_menu(const std::vector<MenuHandle>& entries) override;
  MenuResult<void> insert(const MenuHandle& submenu, const MenuHandle& entry, std::size_t position) override;
  MenuResult<void> append(const MenuHandle& submenu, const MenuHandle& entry) override;
  MenuResult<void> remove(const MenuHandle& submenu, const MenuHandle& entry) override;
  MenuResult<std::vector<MenuHandle>> entries(const MenuHandle& submenu) override;
  MenuResult<void> set_enabled(const MenuHandle& entry, bool enabled) override;
  MenuResult<void> set_checked(const MenuHandle& entry, bool checked) override;

  // Plain copies of one entry, or of an application menu's top-level entries.
  MenuEntryView view(const MenuEntry& entry) const;
  std::vector<MenuEntryView> view(const AppMenu& menu) const;

  // A click on the entry `id` of `menu`: the first entry with that id (depth first, in order) that
  // a user can choose there (an item, a check item or a standard item that is enabled, inside
  // enabled submenus). A check item's mark flips, as a SetChecked change. Answers its kind, or
  // none when no such entry exists (nothing changes then).
  std::optional<MenuEntryKind> click(const AppMenu& menu, const std::string& id);

  // Receives every change made from now on, on the thread that made it, after the model's lock was
  // released: the observer may read the model but must not change it. One observer; an empty
  // function removes it.
  void set_observer(std::function<void(const MenuChange&)> observer);

 private:
  MenuResult<MenuHandle> make(std::string id, MenuEntryKind kind);
  MenuResult<void> check_own(const MenuHandle& entry) const;
  MenuResult<void> check_placeable(const MenuEntry& submenu, const MenuEntry& entry) const;
  MenuEntryView view_locked(const MenuEntry& entry) const;
  void notify(const MenuChange& change);

  mutable std::mutex mutex_;
  std::size_t next_auto_id_ = 1;
  std::function<void(const MenuChange&)> observer_;
  std::mutex observer_mutex_;  // held while the observer runs, so changes reach it one at a time
};

}  // namespace palisor::shell
