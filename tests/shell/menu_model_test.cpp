// The shared menu model: placement rules (one menu at a time, never inside itself), the changes
// its observer hears, clicks that only reach what a user could choose, and the fault-injecting
// facility.
#include "platform/shell/menu/faulty_menu_facility.hpp"
#include "platform/shell/menu/menu_json.hpp"
#include "platform/shell/menu/menu_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::shell {
namespace {

// The id doubles as the label, and the entry has no accelerator. The result is dereferenced
// unchecked, so use this only where creation must succeed.
MenuHandle item(MenuModel& model, const std::string& id, bool enabled = true) {
  return *model.create_item(MenuItemSpec{id, id, enabled, std::nullopt});
}

// Keeps each change as JSON text rendered at the moment it is heard, so later changes to an entry
// do not alter lines already recorded. The observer captures this, so a recorder must neither move
// nor be destroyed while its model can still report changes.
struct Recorder {
  std::vector<std::string> lines;
  void attach(MenuModel& model) {
    model.set_observer([this](const MenuChange& change) { lines.push_back(menu_change_json(change).dump()); });
  }
};

TEST(MenuModel, PlacesAnEntryInOneMenuAtATimeAndNeverInsideItself) {
  MenuModel model;
  MenuHandle a = item(model, "a");
  MenuHandle inner = *model.create_submenu("inner", "Inner", true, {a});
  MenuHandle outer = *model.create_submenu("outer", "Outer", true, {inner});
  MenuHandle loose = *model.create_submenu("loose", "Loose", true, {});

  // Being listed in create_submenu already placed a inside inner.
  EXPECT_EQ(model.append(loose, a).error(), "menu: a is in a menu already");
  // The same handle twice in one list breaks the one-menu rule within a single call. The refusal
  // leaves loose unplaced, since create_app_menu below still accepts it.
  EXPECT_EQ(model.create_submenu("twice", "", true, {loose, loose}).error(), "menu: loose is in a menu already");
  // Turns the nesting round, from inner in outer to outer in inner. Now inner is in no menu, so
  // the append that follows can fail only because it would close a cycle.
  ASSERT_TRUE(model.remove(outer, inner));
  ASSERT_TRUE(model.append(inner, outer));
  EXPECT_EQ(model.append(outer, inner).error(), "menu: inner cannot be placed inside itself");
  // loose is empty, so 0 is the only position an insert could take.
  EXPECT_EQ(model.insert(loose, item(model, "b"), 1).error(), "menu: position 1 is past the end of loose");
  EXPECT_EQ(model.remove(loose, a).error(), "menu: a is not in loose");
  EXPECT_EQ(model.append(a, item(model, "c")).error(), "menu: a is not a submenu");
  EXPECT_EQ(model.set_checked(a, true).error(), "menu: a is not a check item");
  EXPECT_EQ(model.set_enabled(*model.create_separator(), false).error(), "menu: a separator cannot be enabled or disabled");
  MenuModel other;
  EXPECT_EQ(model.append(loose, item(other, "x")).error(), "menu: entry x belongs to another menu model");
  // The app menu counts as a placement too: a second app menu with loose is refused, and so is
  // appending loose to inner.
  ASSERT_TRUE(model.create_app_menu({loose}));
  EXPECT_FALSE(model.create_app_menu({loose}));
  EXPECT_EQ(model.append(inner, loose).error(), "menu: loose is in a menu already");
}

TEST(MenuModel, TellsItsObserverEachChangeWithTheEntryPlaced) {
  MenuModel model;
  // Both entries are made before the recorder is attached, so nothing about their creation is
  // among the lines expected below.
  MenuHandle file = *model.create_submenu("menu.file", "File", true, {item(model, "first")});
  MenuHandle check = *model.create_check_item(MenuItemSpec{"ai", "Local AI", true, "CmdOrCtrl+L"}, false);
  Recorder recorder;
  recorder.attach(model);

  ASSERT_TRUE(model.insert(file, check, 0));
  // Creating sub and its child adds no line of its own; the child is first heard of inside the
  // append, which carries the whole subtree.
  MenuHandle sub = *model.create_submenu("sub", "Tom && Jerry", false, {item(model, "deep")});
  ASSERT_TRUE(model.append(file, sub));
  // The append was recorded while sub was still disabled, so its line keeps enabled false although
  // the final view shows true.
  ASSERT_TRUE(model.set_enabled(sub, true));
  ASSERT_TRUE(model.set_checked(check, true));
  ASSERT_TRUE(model.remove(file, check));
  EXPECT_EQ(recorder.lines,
            (std::vector<std::string>{
                R"({"menu_op":"insert","menu":"menu.file","position":0,"entry":{"id":"ai","kind":"check","label":"Local AI","enabled":true,"accelerator":"CmdOrCtrl+L","checked":false}})",
                R"({"menu_op":"append","menu":"menu.file","entry":{"id":"sub","kind":"submenu","label":"Tom && Jerry","enabled":false,"accelerator":null,"entries":[{"id":"deep","kind":"item","label":"deep","enabled":true,"accelerator":null}]}})",
                R"({"menu_op":"set_enabled","id":"sub","enabled":true})",
                R"({"menu_op":"set_checked","id":"ai","checked":true})",
                R"({"menu_op":"remove","menu":"menu.file","id":"ai"})",
            }));
  // A failed operation changes nothing and is not heard.
  EXPECT_FALSE(model.remove(file, check));
  EXPECT_EQ(recorder.lines.size(), 5u);
  EXPECT_EQ(menu_entry_json(model.view(*file)).dump(),
            R"({"id":"menu.file","kind":"submenu","label":"File","enabled":true,"accelerator":null,"entries":[{"id":"first","kind":"item","label":"first","enabled":true,"accelerator":null},{"id":"sub","kind":"submenu","label":"Tom && Jerry","enabled":true,"accelerator":null,"entries":[{"id":"deep","kind":"item","label":"deep","enabled":true,"accelerator":null}]}]})");
}

// Standard items and separators draw on one counter, so the ids run auto.1, auto.2, auto.3 in
// order of creation, whatever the kind.
TEST(MenuModel, StandardItemsAndSeparatorsGetTheModelsIds) {
  MenuModel model;
  MenuHandle undo = *model.create_standard_item(StandardEditItem::Undo);
  MenuHandle separator = *model.create_separator();
  MenuHandle select_all = *model.create_standard_item(StandardEditItem::SelectAll);
  EXPECT_EQ(undo->id(), "auto.1");
  EXPECT_EQ(separator->id(), "auto.2");
  EXPECT_EQ(menu_entry_json(model.view(*select_all)).dump(),
            R"({"id":"auto.3","kind":"standard","label":"Select All","enabled":true,"accelerator":null,"role":"select_all"})");
  EXPECT_EQ(menu_entry_json(model.view(*separator)).dump(),
            R"({"id":"auto.2","kind":"separator","label":"","enabled":true,"accelerator":null})");
}

TEST(MenuModel, AClickReachesOnlyWhatAUserCouldChooseAndFlipsACheckMark) {
  MenuModel model;
  MenuHandle check = *model.create_check_item(MenuItemSpec{"ai", "Local AI", true, std::nullopt}, false);
  MenuHandle hidden = *model.create_submenu("recent", "Recent", false, {item(model, "file.recent.1")});
  // A braced list is evaluated left to right, so the separator becomes auto.1 and Copy auto.2. The
  // cases below depend on that order.
  MenuHandle file = *model.create_submenu(
      "menu.file", "File", true,
      {item(model, "off", false), check, hidden, *model.create_separator(), *model.create_standard_item(StandardEditItem::Copy)});
  auto app = *model.create_app_menu({file});
  Recorder recorder;
  recorder.attach(model);

  struct Case {
    std::string id;
    // The kind of the entry chosen, or nullopt where the click must reach nothing.
    std::optional<MenuEntryKind> kind;
  };
  const std::vector<Case> cases = {
      {"off", std::nullopt},            // disabled
      {"file.recent.1", std::nullopt},  // inside a disabled submenu
      {"recent", std::nullopt},         // a submenu is not chosen
      {"auto.1", std::nullopt},         // a separator
      {"auto.2", MenuEntryKind::Standard},
      {"AI", std::nullopt},
      {"ai", MenuEntryKind::Check},
  };
  for (const Case& c : cases) EXPECT_EQ(model.click(*app, c.id), c.kind) << c.id;
  // The click on Copy succeeds but records nothing; only the check item, going from false to true,
  // changes the model.
  EXPECT_EQ(recorder.lines, std::vector<std::string>{R"({"menu_op":"set_checked","id":"ai","checked":true})"});
  // The item inside was enabled all along; only its disabled parent kept the click from reaching
  // it.
  ASSERT_TRUE(model.set_enabled(hidden, true));
  EXPECT_EQ(model.click(*app, "file.recent.1"), MenuEntryKind::Item);
  // An entry taken out of every menu cannot be clicked.
  ASSERT_TRUE(model.remove(file, check));
  EXPECT_EQ(model.click(*app, "ai"), std::nullopt);
}

TEST(FaultyMenuFacility, FailsTheChosenOperationOnly) {
  MenuModel model;
  FaultyMenuFacility faulty(model);
  // Operations count from 1: create_submenu is the first, append the second and set_enabled the
  // third. The separator is made on the model directly, so it does not count.
  faulty.fail_operation(2);
  MenuHandle sub = *faulty.create_submenu("s", "S", true, {});
  auto failed = faulty.append(sub, *model.create_separator());
  EXPECT_EQ(failed.error(), "menu facility fault: append");
  // The failed append never reached the model, yet it still counts towards the three operations.
  EXPECT_TRUE(model.entries(sub)->empty());
  EXPECT_TRUE(faulty.set_enabled(sub, false));
  EXPECT_EQ(faulty.operations(), 3u);
}

}  // namespace
}  // namespace palisor::shell
