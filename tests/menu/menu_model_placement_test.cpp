// The menu model's placements that set_menu_state leans on: an entry taken out from any place of
// a submenu leaves the others in order and may be placed again, and a submenu or application menu
// refused for a repeated entry leaves every entry it was given free.
#include "platform/shell/menu/menu_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::shell {
namespace {

MenuHandle entry(MenuModel& model, const std::string& id) {
  return *model.create_item(MenuItemSpec{id, id, true, std::nullopt});
}

std::vector<std::string> ids_of(MenuModel& model, const MenuHandle& submenu) {
  std::vector<std::string> out;
  const auto entries = model.entries(submenu);
  for (const MenuHandle& e : *entries) out.push_back(e->id());
  return out;
}

TEST(MenuModelPlacement, AnEntryTakenOutAnywhereLeavesTheRestInOrder) {
  MenuModel model;
  std::vector<MenuHandle> items;
  for (const char* id : {"a", "b", "c", "d", "e"}) items.push_back(entry(model, id));
  MenuHandle menu = *model.create_submenu("m", "M", true, items);
  ASSERT_TRUE(model.remove(menu, items[2]));  // middle
  ASSERT_TRUE(model.remove(menu, items[4]));  // last
  ASSERT_TRUE(model.remove(menu, items[0]));  // first
  EXPECT_EQ(ids_of(model, menu), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(model.remove(menu, items[2]).error(), "menu: c is not in m");
  // Taken out, each may go anywhere again, once.
  ASSERT_TRUE(model.insert(menu, items[2], 1));
  ASSERT_TRUE(model.append(menu, items[0]));
  ASSERT_TRUE(model.insert(menu, items[4], 0));
  EXPECT_EQ(ids_of(model, menu), (std::vector<std::string>{"e", "b", "c", "d", "a"}));
  EXPECT_EQ(model.insert(menu, items[4], 0).error(), "menu: e is in a menu already");
  // An entry of another submenu is not taken out of this one.
  MenuHandle other = *model.create_submenu("o", "O", true, {entry(model, "x")});
  EXPECT_EQ(model.remove(other, items[1]).error(), "menu: b is not in o");
  EXPECT_EQ(ids_of(model, menu), (std::vector<std::string>{"e", "b", "c", "d", "a"}));
}

TEST(MenuModelPlacement, AMenuRefusedForARepeatedEntryLeavesItsEntriesFree) {
  MenuModel model;
  MenuHandle a = entry(model, "a");
  MenuHandle b = entry(model, "b");
  MenuHandle sub = *model.create_submenu("sub", "Sub", true, {});
  EXPECT_EQ(model.create_submenu("twice", "", true, {a, b, a}).error(), "menu: a is in a menu already");
  EXPECT_EQ(model.create_app_menu({sub, b, sub}).error(), "menu: sub is in a menu already");
  // Nothing of the refused menus holds them: each is placed where it is asked to go.
  ASSERT_TRUE(model.append(sub, a));
  ASSERT_TRUE(model.append(sub, b));
  EXPECT_EQ(ids_of(model, sub), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(model.create_app_menu({sub}));
}

}  // namespace
}  // namespace palisor::shell
