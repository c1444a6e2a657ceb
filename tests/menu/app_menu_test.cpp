// The application menu as built: the four submenus with their entries, labels, shortcuts and
// enabled states; the entries kept aside; label escaping; and a facility that fails at any step
// of the build, which fails the start.
#include "app/start_failure.hpp"
#include "menu/app_menu.hpp"
#include "platform/shell/menu/faulty_menu_facility.hpp"
#include "platform/shell/menu/menu_json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "menu_world.hpp"

namespace palisor::menu {
namespace {

using shell::MenuEntryKind;
using shell::MenuEntryView;

// One entry as "id|kind|label|enabled|accelerator" (role for standard items).
std::string row(const MenuEntryView& e) {
  std::string text = e.id + "|" + std::string(shell::menu_kind_name(e.kind)) + "|" + e.label + "|" +
                     (e.enabled ? "on" : "off") + "|" + e.accelerator.value_or("-");
  // Only an entry with a role gets a sixth field: Undo reads "auto.4|standard|Undo|on|-|undo",
  // while New Session ends after its accelerator. The checked mark is not part of the text, so it
  // has to be tested apart.
  if (e.role) text += "|" + std::string(shell::standard_role_name(*e.role));
  return text;
}

// Goes one level down and leaves out the submenu's own row, which the tests compare separately. A
// separator shrinks to "---", so its id never shows up in an expected list.
std::vector<std::string> rows(const MenuEntryView& submenu) {
  std::vector<std::string> out;
  for (const MenuEntryView& e : submenu.entries) out.push_back(e.kind == MenuEntryKind::Separator ? "---" : row(e));
  return out;
}

TEST(AppMenu, HoldsTheFourSubmenusWithTheirEntriesAndNothingElse) {
  testing::MenuWorld world;
  world.install();
  const auto menu = world.model().view(*world.shell().installed_menu());
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(row(menu[0]), "menu.file|submenu|File|on|-");
  // Export starts off, and neither Recent Students nor Open Latest Session Results is here,
  // because no page state has been applied yet; set_menu_state brings those two in.
  EXPECT_EQ(rows(menu[0]), (std::vector<std::string>{
                               "file.new_session|item|New Session|on|CmdOrCtrl+N",
                               "---",
                               "file.export_session|item|Export Report\u2026|off|-",
                               "---",
                               "app.preferences|item|Settings\u2026|on|CmdOrCtrl+,",
                               "---",
                               "app.quit|item|Exit|on|CmdOrCtrl+Q",
                           }));
  EXPECT_EQ(row(menu[1]), "menu.edit|submenu|Edit|on|-");
  // The expected numbers start at 4 after the File submenu's three separators and skip 6 where
  // this submenu's own separator stands. A separator or standard item added ahead of them would
  // shift these ids.
  EXPECT_EQ(rows(menu[1]), (std::vector<std::string>{
                               "auto.4|standard|Undo|on|-|undo",
                               "auto.5|standard|Redo|on|-|redo",
                               "---",
                               "auto.7|standard|Cut|on|-|cut",
                               "auto.8|standard|Copy|on|-|copy",
                               "auto.9|standard|Paste|on|-|paste",
                               "auto.10|standard|Select All|on|-|select_all",
                           }));
  EXPECT_EQ(row(menu[2]), "menu.view|submenu|View|on|-");
  EXPECT_EQ(rows(menu[2]), (std::vector<std::string>{
                               "view.zoom_in|item|Zoom In|on|CmdOrCtrl+=",
                               "view.zoom_out|item|Zoom Out|on|CmdOrCtrl+-",
                               "view.zoom_reset|item|Actual Size|on|CmdOrCtrl+0",
                           }));
  EXPECT_EQ(row(menu[3]), "menu.help|submenu|Help|on|-");
  EXPECT_EQ(rows(menu[3]), (std::vector<std::string>{
                               "help.docs|item|Palisor Documentation|on|-",
                               "help.whats_new|item|What's New|on|-",
                               "help.website|item|Palisor Website|on|-",
                               "---",
                               "app.check_updates|item|Check for Updates|on|-",
                               "---",
                               "help.feedback|item|Send Feedback\u2026|on|-",
                               "help.support|item|Contact Support|on|-",
                               "---",
                               "help.about|item|About Palisor|on|-",
                           }));

  // The entries kept aside, in no menu yet.
  auto handles = world.handles();
  ASSERT_NE(handles, nullptr);
  // Settings sits in the File submenu in this build, so both handles must be the same one; the
  // menu state tests accordingly expect Local AI to be placed in menu.file.
  EXPECT_EQ(handles->file_menu, handles->settings_menu);
  EXPECT_EQ(row(world.model().view(*handles->open_last_session)),
            "file.open_last_session|item|Open Latest Session Results|off|-");
  const MenuEntryView local_ai = world.model().view(*handles->local_ai);
  EXPECT_EQ(row(local_ai), "app.local_ai|check|Local AI|on|-");
  EXPECT_FALSE(local_ai.checked);
  const MenuEntryView recent = world.model().view(*handles->recent_menu);
  EXPECT_EQ(row(recent), "file.recent|submenu|Recent Students|on|-");
  // The submenu starts with one disabled placeholder rather than empty; the first list with
  // students in it replaces that entry.
  EXPECT_EQ(rows(recent), std::vector<std::string>{"file.recent_empty|item|No Recent Students|off|-"});
}

TEST(AppMenu, EscapesEveryAmpersand) {
  // "&&" must become "&&&&": each character is doubled by itself and no pair counts as already
  // escaped, so escaping a label twice would show extra ampersands.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Tom & Jerry", "Tom && Jerry"}, {"&&", "&&&&"}, {"&", "&&"}, {"", ""}, {"Plain", "Plain"}};
  for (const auto& [label, escaped] : cases) EXPECT_EQ(escape_menu_label(label), escaped) << label;
}

TEST(AppMenu, MakesOneItemPerRecentStudentWithTheIdUnchanged) {
  shell::MenuModel model;
  // The student's id goes behind the prefix "file.recent." as it is, dots included, because the
  // click handler sends the rest of the id back as the payload. Only the name is escaped.
  auto items = recent_student_items(model, {{"17", "Tom & Jerry"}, {"a.b.c", "Ada"}});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(row(model.view(*(*items)[0])), "file.recent.17|item|Tom && Jerry|on|-");
  EXPECT_EQ(row(model.view(*(*items)[1])), "file.recent.a.b.c|item|Ada|on|-");
}

// Every operation of the build may fail: the build answers that failure, nothing is installed,
// and the start fails with one message box and exit code 1.
TEST(AppMenu, AFailureAtAnyStepOfTheBuildFailsTheStart) {
  // A first build without a fault counts the operations, so the loop below covers each step
  // without a hand-kept list of them.
  std::size_t operations = 0;
  {
    testing::MenuWorld world;
    shell::FaultyMenuFacility counting(world.model());
    world.install(&counting);
    operations = counting.operations();
  }
  // Counted from the lists above: File 7, Edit 7, View 3, Help 10 and three single entries kept
  // aside or in Recent Students make 30; five submenus and the application menu bring it to 36.
  ASSERT_EQ(operations, 36u);  // 29 entries, 6 submenus and the application menu
  std::set<std::string> failed_operations;
  for (std::size_t step = 1; step <= operations; ++step) {
    // Each step needs its own world, since the message box count below must be exactly one and
    // nothing may be left from the previous failed build.
    testing::MenuWorld world;
    shell::FaultyMenuFacility faulty(world.model());
    faulty.fail_operation(step);
    auto installed = install_app_menu(world.app(), faulty);
    ASSERT_FALSE(installed) << step;
    EXPECT_TRUE(installed.error().starts_with("menu facility fault: ")) << installed.error();
    failed_operations.insert(installed.error());
    EXPECT_EQ(world.shell().installed_menu(), nullptr) << step;
    EXPECT_EQ(start_failed(world.shell(), installed.error()), 1);
    ASSERT_EQ(world.shell().message_boxes().size(), 1u) << step;
    EXPECT_EQ(world.shell().message_boxes()[0].title, "Palisor couldn't start");
    EXPECT_TRUE(world.shell().message_boxes()[0].text.starts_with(installed.error() + "\n\nEmail "));
  }
  // The set folds the 36 errors into their distinct texts. Finding all six shows that the loop
  // reached each kind of creation and that the error names the operation that failed.
  EXPECT_EQ(failed_operations,
            (std::set<std::string>{"menu facility fault: create_item", "menu facility fault: create_check_item",
                                   "menu facility fault: create_submenu", "menu facility fault: create_separator",
                                   "menu facility fault: create_standard_item", "menu facility fault: create_app_menu"}));
}

}  // namespace
}  // namespace palisor::menu
