/*
 * Reads the page's menu state from JSON and brings the live menu in line with it. The RecordFields
 * descriptions drive both the reader and the key list, while set_menu_state applies the result in
 * a fixed order: placement, Local AI's mark, enabled states, then the student list. The placing
 * helpers ask the facility for a submenu's current entries instead of remembering positions, so
 * they cope with a menu that an earlier failed call left half changed.
 */
#include "menu/menu_state.hpp"

#include "ai_inputs/described_keys.hpp"
#include "ai_inputs/record_reader.hpp"

#include <algorithm>
#include <mutex>

namespace palisor::ai_inputs {

template <>
struct RecordFields<menu::RecentStudent> {
  using R = menu::RecentStudent;
  static constexpr std::string_view name = "RecentStudent";
  static constexpr auto fields = std::tuple{required("id", &R::id), required("name", &R::name)};
};

// The order counts when the state arrives as an array: element 0 is navigationLocked and element 4
// is recentStudents, whose own elements are read through the RecentStudent description.
template <>
struct RecordFields<menu::MenuState> {
  using R = menu::MenuState;
  static constexpr std::string_view name = "MenuState";
  static constexpr auto fields = std::tuple{
      required("navigationLocked", &R::navigation_locked),
      required("exportAvailable", &R::export_available),
      required("recentAvailable", &R::recent_available),
      required("hasLastSession", &R::has_last_session),
      required("recentStudents", &R::recent_students),
      required("aiAvailable", &R::ai_available),
      required("aiEnabled", &R::ai_enabled),
  };
};

}  // namespace palisor::ai_inputs

namespace palisor {
template <>
std::expected<menu::MenuState, std::string> read_record<menu::MenuState>(Json&& value) {
  return ai_inputs::read_described<menu::MenuState>(value);
}
}  // namespace palisor

namespace palisor::menu {

// Taken from the same description the reader uses, so the reference follows when a field is added
// or renamed there.
std::vector<std::string> record_fields(std::type_identity<MenuState>) {
  return ai_inputs::described_keys<MenuState>();
}

namespace {

using shell::MenuFacility;
using shell::MenuHandle;

// Where `entry` sits in `submenu`, if it does.
std::expected<std::optional<std::size_t>, std::string> position_of(MenuFacility& facility, const MenuHandle& submenu,
                                                                   const MenuHandle& entry) {
  // There are three outcomes: an error when the entries cannot be read, an empty optional when the
  // entry is absent, and otherwise its index. Entries are compared by handle, not by id.
  auto entries = facility.entries(submenu);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto it = std::find(entries->begin(), entries->end(), entry);
  if (it == entries->end()) return std::optional<std::size_t>{};
  return std::optional<std::size_t>(static_cast<std::size_t>(it - entries->begin()));
}

// An entry that is already present counts as success wherever it sits; it is not moved to
// `position`.
std::expected<void, std::string> insert_if_absent(MenuFacility& facility, const MenuHandle& submenu,
                                                  const MenuHandle& entry, std::size_t position) {
  auto at = position_of(facility, submenu, entry);
  if (!at) return std::unexpected(std::move(at.error()));
  // This tests the optional and not the index in it, so an entry at index 0 counts as present.
  if (*at) return {};
  return facility.insert(submenu, entry, position);
}

std::expected<void, std::string> remove_if_present(MenuFacility& facility, const MenuHandle& submenu,
                                                   const MenuHandle& entry) {
  auto at = position_of(facility, submenu, entry);
  if (!at) return std::unexpected(std::move(at.error()));
  if (!*at) return {};
  return facility.remove(submenu, entry);
}

// Recent Students at 1, Open Latest Session Results right under it; or both taken out.
std::expected<void, std::string> place_recent_entries(MenuHandles& h, bool shown) {
  MenuFacility& f = h.facility;
  if (!shown) {
    if (auto removed = remove_if_present(f, h.file_menu, h.recent_menu); !removed) return removed;
    return remove_if_present(f, h.file_menu, h.open_last_session);
  }
  if (auto inserted = insert_if_absent(f, h.file_menu, h.recent_menu, 1); !inserted) return inserted;
  // The index is looked up again because Recent Students may have been present already and so not
  // inserted at 1. With it at 1, the other entry goes to 2.
  auto recent_at = position_of(f, h.file_menu, h.recent_menu);
  if (!recent_at) return std::unexpected(std::move(recent_at.error()));
  return insert_if_absent(f, h.file_menu, h.open_last_session, recent_at->value_or(0) + 1);
}

// Local AI right under Settings…, or taken out.
std::expected<void, std::string> place_local_ai(MenuHandles& h, bool shown) {
  MenuFacility& f = h.facility;
  if (!shown) return remove_if_present(f, h.settings_menu, h.local_ai);
  auto entries = f.entries(h.settings_menu);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (std::find(entries->begin(), entries->end(), h.local_ai) != entries->end()) return {};
  // Settings is found by id, as MenuHandles keeps no handle for it, and its index depends on
  // whether the recent entries are shown. Without them it is at 4 in the File submenu and Local AI
  // goes to 5; with them it is at 6 and Local AI goes to 7.
  auto settings = std::find_if(entries->begin(), entries->end(),
                               [](const MenuHandle& entry) { return entry->id() == ids::kPreferences; });
  if (settings == entries->end()) return std::unexpected(std::string("menu: Settings\u2026 is not in its menu"));
  return f.insert(h.settings_menu, h.local_ai, static_cast<std::size_t>(settings - entries->begin()) + 1);
}

// Old entries go first, then all new items are created before the first is appended. If creating
// one fails, the submenu stays empty; if an append fails, it holds the items before that one.
std::expected<void, std::string> rebuild_recent_students(MenuHandles& h, const std::vector<RecentStudent>& students) {
  MenuFacility& f = h.facility;
  auto old_entries = f.entries(h.recent_menu);
  if (!old_entries) return std::unexpected(std::move(old_entries.error()));
  for (const MenuHandle& entry : *old_entries) {
    if (auto removed = f.remove(h.recent_menu, entry); !removed) return removed;
  }
  auto items = recent_student_items(f, students);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const MenuHandle& entry : *items) {
    if (auto appended = f.append(h.recent_menu, entry); !appended) return appended;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> set_menu_state(MenuHandles& h, const MenuState& state) {
  MenuFacility& f = h.facility;

  // This lock, the ai_available lock and the student list's lock are held until the function
  // returns, while the ai_enabled lock covers only its assignment. Keep the order given at
  // MenuHandles.
  std::lock_guard recent_lock(h.recent_available_mutex);
  if (state.recent_available != h.recent_available) {
    if (auto placed = place_recent_entries(h, state.recent_available); !placed) return placed;
    // Stored only after the placing succeeded, so a failed attempt still differs on the next call
    // and is tried again.
    h.recent_available = state.recent_available;
  }

  std::lock_guard ai_lock(h.ai_available_mutex);
  if (state.ai_available != h.ai_available) {
    if (auto placed = place_local_ai(h, state.ai_available); !placed) return placed;
    h.ai_available = state.ai_available;
  }

  {
    std::lock_guard enabled_lock(h.ai_enabled_mutex);
    // Stored before the mark is set, so reset_local_ai_check uses the page's latest value even if
    // the facility refuses the next step.
    h.ai_enabled = state.ai_enabled;
  }
  if (auto checked = f.set_checked(h.local_ai, state.ai_enabled); !checked) return checked;

  // The mark and the four enabled states are set on each call without comparison. Locked
  // navigation disables New Session, the latest session and Recent Students, whereas the export
  // entry follows export_available alone.
  const bool unlocked = !state.navigation_locked;
  if (auto set = f.set_enabled(h.new_session, unlocked); !set) return set;
  if (auto set = f.set_enabled(h.open_last_session, unlocked && state.has_last_session); !set) return set;
  if (auto set = f.set_enabled(h.export_session, state.export_available); !set) return set;
  if (auto set = f.set_enabled(h.recent_menu, unlocked); !set) return set;

  std::lock_guard students_lock(h.recent_students_mutex);
  // Equality covers ids, names and order, so renaming one student or swapping two causes a full
  // rebuild.
  if (h.recent_students && *h.recent_students == state.recent_students) return {};
  // Forgotten before the rebuild starts: if the old list were kept and the rebuild failed, a later
  // call with that old list would compare equal and leave the submenu incomplete.
  h.recent_students.reset();
  if (auto rebuilt = rebuild_recent_students(h, state.recent_students); !rebuilt) return rebuilt;
  h.recent_students = state.recent_students;
  return {};
}

// The handler gets the parsed argument "state" and the MenuHandles registered by build_app_menu;
// an error text from set_menu_state becomes the command's outcome.
std::vector<command::CommandSpec> menu_state_commands() {
  std::vector<command::CommandSpec> commands;
  commands.push_back(command::make_command(
      "set_menu_state", command::Mode::AtOnce,
      [](MenuState state, std::shared_ptr<MenuHandles> handles) -> command::TextOutcome<void> {
        return set_menu_state(*handles, state);
      },
      command::Record<MenuState>{"state"}, command::State<MenuHandles>{}));
  return commands;
}

}  // namespace palisor::menu
