/*
 * Keeps a tree of menu entries in memory, answers copies of it and reports its changes to one
 * observer. Entries are made loose, then placed in a submenu (parent_) or an app menu
 * (top_level_), and are refused a second place while they have one. mutex_ guards the tree: an
 * operation that changes it checks and changes under the lock, releases it and only then calls
 * notify, so the observer can read the model. Making entries, submenus and app menus reports
 * nothing.
 */
#include "platform/shell/menu/menu_model.hpp"

#include <iterator>
#include <array>

namespace palisor::shell {

namespace {

struct StandardText {
  std::string_view role;
  std::string_view label;
};

// Indexed by the value of a StandardEditItem, so the rows must stand in the order of its
// enumerators: value 4 reads "paste" and "Paste".
constexpr std::array<StandardText, 6> kStandard = {{
    {"undo", "Undo"},
    {"redo", "Redo"},
    {"cut", "Cut"},
    {"copy", "Copy"},
    {"paste", "Paste"},
    {"select_all", "Select All"},
}};

// Answers the bare error, which converts to a MenuResult of whatever value type the caller
// returns.
std::unexpected<std::string> failure(std::string text) { return std::unexpected("menu: " + std::move(text)); }

}  // namespace

std::string_view menu_kind_name(MenuEntryKind kind) {
  switch (kind) {
    case MenuEntryKind::Item: return "item";
    case MenuEntryKind::Check: return "check";
    case MenuEntryKind::Submenu: return "submenu";
    case MenuEntryKind::Separator: return "separator";
    case MenuEntryKind::Standard: return "standard";
  }
  // Reached only by a value that is none of the cases above.
  return "item";
}

std::string_view standard_role_name(StandardEditItem item) { return kStandard[static_cast<std::size_t>(item)].role; }

// Records this model as the owner, which check_own compares later. The result always holds an
// entry, so the callers dereference it unchecked and return it as it is.
MenuResult<MenuHandle> MenuModel::make(std::string id, MenuEntryKind kind) {
  return MenuHandle(new MenuEntry(this, std::move(id), kind));
}

MenuResult<void> MenuModel::check_own(const MenuHandle& entry) const {
  // Comes first because the next check reads through the handle; callers likewise run check_own
  // before they touch an entry.
  if (!entry) return failure("no entry was given");
  if (entry->owner_ != this) return failure("entry " + entry->id() + " belongs to another menu model");
  return {};
}

// With the lock held: whether `entry` may be placed into `submenu`.
MenuResult<void> MenuModel::check_placeable(const MenuEntry& submenu, const MenuEntry& entry) const {
  if (submenu.kind() != MenuEntryKind::Submenu) return failure(submenu.id() + " is not a submenu");
  // An entry has one parent_ and one place_, so it can stand in one list only; it must be removed
  // before it is placed elsewhere.
  if (entry.parent_ != nullptr || entry.top_level_) return failure(entry.id() + " is in a menu already");
  // Walks from the target up to its root, the target itself included. If loose submenu A holds B,
  // placing A into B visits B, then A, and is refused; without this the parents would form a ring
  // and this walk would not end.
  for (const MenuEntry* up = &submenu; up != nullptr; up = up->parent_) {
    if (up == &entry) return failure(entry.id() + " cannot be placed inside itself");
  }
  return {};
}

MenuResult<MenuHandle> MenuModel::create_item(const MenuItemSpec& item) {
  auto entry = make(item.id, MenuEntryKind::Item);
  (*entry)->label_ = item.label;
  (*entry)->enabled_ = item.enabled;
  (*entry)->accelerator_ = item.accelerator;
  return entry;
}

MenuResult<MenuHandle> MenuModel::create_check_item(const MenuItemSpec& item, bool checked) {
  auto entry = make(item.id, MenuEntryKind::Check);
  (*entry)->label_ = item.label;
  (*entry)->enabled_ = item.enabled;
  (*entry)->accelerator_ = item.accelerator;
  (*entry)->checked_ = checked;
  return entry;
}

MenuResult<MenuHandle> MenuModel::create_submenu(const std::string& id, const std::string& label, bool enabled,
                                                 const std::vector<MenuHandle>& entries) {
  auto submenu = make(id, MenuEntryKind::Submenu);
  (*submenu)->label_ = label;
  (*submenu)->enabled_ = enabled;
  // The new submenu is still unknown to others; the lock is for the entries, whose parents are
  // read and set below.
  std::lock_guard lock(mutex_);
  MenuEntry& made = **submenu;
  for (const MenuHandle& entry : entries) {
    // Each entry is placed as it is checked, so the same handle twice in the list is refused as
    // placed already; a refusal takes back what was placed.
    auto own = check_own(entry);
    // An entry that failed check_own may be null, so it is dereferenced only when that check
    // passed.
    auto placeable = own ? check_placeable(made, *entry) : own;
    if (!placeable) {
      // Only parent_ needs taking back: remove reads place_ only after it has matched the parent.
      for (const MenuHandle& placed : made.entries_) placed->parent_ = nullptr;
      return std::unexpected(placeable.error());
    }
    // The list iterator is kept so that remove can erase without a search; it stays valid while
    // other entries come and go.
    entry->place_ = made.entries_.insert(made.entries_.end(), entry);
    entry->parent_ = &made;
  }
  return submenu;
}

MenuResult<MenuHandle> MenuModel::create_separator() {
  std::size_t number;
  {
    std::lock_guard lock(mutex_);
    // The number is taken under the lock so that two threads cannot get the same one: a counter at
    // 7 gives "auto.7" and is left at 8.
    number = next_auto_id_++;
  }
  return make("auto." + std::to_string(number), MenuEntryKind::Separator);
}

MenuResult<MenuHandle> MenuModel::create_standard_item(StandardEditItem item) {
  std::size_t number;
  {
    std::lock_guard lock(mutex_);
    number = next_auto_id_++;
  }
  auto entry = make("auto." + std::to_string(number), MenuEntryKind::Standard);
  (*entry)->label_ = std::string(kStandard[static_cast<std::size_t>(item)].label);
  (*entry)->role_ = item;
  return entry;
}

MenuResult<std::shared_ptr<const AppMenu>> MenuModel::create_app_menu(const std::vector<MenuHandle>& entries) {
  std::lock_guard lock(mutex_);
  // Each entry is marked as it is checked, so a repeated one is refused as placed already; a
  // refusal takes the marks back.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto own = check_own(entries[i]);
    if (own && (entries[i]->parent_ != nullptr || entries[i]->top_level_)) {
      own = failure(entries[i]->id() + " is in a menu already");
    }
    if (!own) {
      // Entries before i are exactly those this call marked. For the list A, B, A the third is
      // refused by the mark of the first, and A and B are cleared.
      for (std::size_t j = 0; j < i; ++j) entries[j]->top_level_ = false;
      return std::unexpected(own.error());
    }
    entries[i]->top_level_ = true;
  }
  return std::make_shared<const AppMenu>(AppMenu{entries});
}

MenuResult<void> MenuModel::insert(const MenuHandle& submenu, const MenuHandle& entry, std::size_t position) {
  MenuChange change;
  {
    std::lock_guard lock(mutex_);
    if (auto own = check_own(submenu); !own) return own;
    if (auto own = check_own(entry); !own) return own;
    if (auto placeable = check_placeable(*submenu, *entry); !placeable) return placeable;
    // The position equal to the size is allowed and means the end: with three entries 0 to 3 pass
    // and 4 is refused. This must precede std::next, which may not step past the end of the list.
    if (position > submenu->entries_.size()) {
      return failure("position " + std::to_string(position) + " is past the end of " + submenu->id());
    }
    entry->place_ = submenu->entries_.insert(std::next(submenu->entries_.begin(), static_cast<std::ptrdiff_t>(position)), entry);
    entry->parent_ = submenu.get();
    // The entry is copied while the lock is held, so the observer gets it as it was placed,
    // whatever happens to it after the release.
    change = MenuChange{MenuChange::Op::Insert, submenu->id(), position, {}, false, view_locked(*entry)};
  }
  notify(change);
  return {};
}

MenuResult<void> MenuModel::append(const MenuHandle& submenu, const MenuHandle& entry) {
  MenuChange change;
  {
    std::lock_guard lock(mutex_);
    if (auto own = check_own(submenu); !own) return own;
    if (auto own = check_own(entry); !own) return own;
    if (auto placeable = check_placeable(*submenu, *entry); !placeable) return placeable;
    entry->place_ = submenu->entries_.insert(submenu->entries_.end(), entry);
    entry->parent_ = submenu.get();
    // The size is read after the insertion, so the position is the new entry's own index: 3 when
    // the submenu held three before.
    change = MenuChange{MenuChange::Op::Append, submenu->id(), submenu->entries_.size() - 1, {}, false,
                        view_locked(*entry)};
  }
  notify(change);
  return {};
}

MenuResult<void> MenuModel::remove(const MenuHandle& submenu, const MenuHandle& entry) {
  MenuChange change;
  {
    std::lock_guard lock(mutex_);
    if (auto own = check_own(submenu); !own) return own;
    if (auto own = check_own(entry); !own) return own;
    if (submenu->kind() != MenuEntryKind::Submenu) return failure(submenu->id() + " is not a submenu");
    // Guards the erase below: place_ belongs to the list of the current parent, and using it on
    // another list would be undefined.
    if (entry->parent_ != submenu.get()) return failure(entry->id() + " is not in " + submenu->id());
    submenu->entries_.erase(entry->place_);
    entry->parent_ = nullptr;
    change = MenuChange{MenuChange::Op::Remove, submenu->id(), 0, entry->id(), false, std::nullopt};
  }
  notify(change);
  return {};
}

MenuResult<std::vector<MenuHandle>> MenuModel::entries(const MenuHandle& submenu) {
  std::lock_guard lock(mutex_);
  if (auto own = check_own(submenu); !own) return std::unexpected(own.error());
  if (submenu->kind() != MenuEntryKind::Submenu) return failure(submenu->id() + " is not a submenu");
  // A copy of the handles, so later insertions and removals do not show in it.
  return std::vector<MenuHandle>(submenu->entries_.begin(), submenu->entries_.end());
}

MenuResult<void> MenuModel::set_enabled(const MenuHandle& entry, bool enabled) {
  {
    std::lock_guard lock(mutex_);
    if (auto own = check_own(entry); !own) return own;
    if (entry->kind() == MenuEntryKind::Separator) return failure("a separator cannot be enabled or disabled");
    entry->enabled_ = enabled;
  }
  // Reported even when the entry already had this value.
  notify(MenuChange{MenuChange::Op::SetEnabled, {}, 0, entry->id(), enabled, std::nullopt});
  return {};
}

MenuResult<void> MenuModel::set_checked(const MenuHandle& entry, bool checked) {
  {
    std::lock_guard lock(mutex_);
    if (auto own = check_own(entry); !own) return own;
    if (entry->kind() != MenuEntryKind::Check) return failure(entry->id() + " is not a check item");
    entry->checked_ = checked;
  }
  notify(MenuChange{MenuChange::Op::SetChecked, {}, 0, entry->id(), checked, std::nullopt});
  return {};
}

// Needs mutex_ held by the caller and does not lock, as it calls itself for each child. The copy
// covers the whole subtree, disabled entries included.
MenuEntryView MenuModel::view_locked(const MenuEntry& entry) const {
  MenuEntryView out;
  out.id = entry.id();
  out.kind = entry.kind();
  out.label = entry.label_;
  out.enabled = entry.enabled_;
  out.accelerator = entry.accelerator_;
  out.checked = entry.checked_;
  out.role = entry.role_;
  out.entries.reserve(entry.entries_.size());
  for (const MenuHandle& child : entry.entries_) out.entries.push_back(view_locked(*child));
  return out;
}

MenuEntryView MenuModel::view(const MenuEntry& entry) const {
  std::lock_guard lock(mutex_);
  return view_locked(entry);
}

std::vector<MenuEntryView> MenuModel::view(const AppMenu& menu) const {
  // One lock for the whole menu, so all the entries are copied from the same moment.
  std::lock_guard lock(mutex_);
  std::vector<MenuEntryView> out;
  out.reserve(menu.entries.size());
  for (const MenuHandle& entry : menu.entries) out.push_back(view_locked(*entry));
  return out;
}

std::optional<MenuEntryKind> MenuModel::click(const AppMenu& menu, const std::string& id) {
  MenuEntry* chosen = nullptr;
  bool checked = false;
  {
    std::lock_guard lock(mutex_);
    // Depth first through enabled submenus only, with an explicit stack of the submenus' rests:
    // a deep menu costs no stack frames.
    using Rest = std::pair<std::list<MenuHandle>::const_iterator, std::list<MenuHandle>::const_iterator>;
    std::vector<Rest> stack;
    const auto visit = [&](MenuEntry& entry) {
      // A disabled submenu is not pushed, so nothing below it can be clicked, even entries that
      // are enabled themselves.
      if (entry.owner_ != this || !entry.enabled_) return;
      if (entry.kind() == MenuEntryKind::Submenu) {
        stack.emplace_back(entry.entries_.cbegin(), entry.entries_.cend());
      } else if (entry.kind() != MenuEntryKind::Separator && entry.id() == id) {
        chosen = &entry;
      }
    };
    // The first match in menu order wins when an id is repeated. Each top entry's subtree is
    // finished before the next one is visited.
    for (std::size_t top = 0; top < menu.entries.size() && chosen == nullptr; ++top) {
      visit(*menu.entries[top]);
      while (!stack.empty() && chosen == nullptr) {
        auto& [next, end] = stack.back();
        if (next == end) {
          stack.pop_back();
          continue;
        }
        // The iterator moves on before visit runs. That order matters: visit may push a submenu,
        // and the growing vector may move the pair that next refers to.
        visit(**next++);
      }
    }
    if (chosen == nullptr) return std::nullopt;
    if (chosen->kind() != MenuEntryKind::Check) return chosen->kind();
    chosen->checked_ = !chosen->checked_;
    // Copied out because chosen may be read only under the lock, while notify runs after it.
    checked = chosen->checked_;
  }
  notify(MenuChange{MenuChange::Op::SetChecked, {}, 0, id, checked, std::nullopt});
  return MenuEntryKind::Check;
}

void MenuModel::set_observer(std::function<void(const MenuChange&)> observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

void MenuModel::notify(const MenuChange& change) {
  // Held during the observer's call, so replacing the observer from another thread waits until a
  // running call has ended.
  std::lock_guard lock(observer_mutex_);
  if (observer_) observer_(change);
}

}  // namespace palisor::shell
