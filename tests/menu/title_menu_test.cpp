// show_title_menu: the popup of each title's submenu at the page's coordinates, an answer only once
// the popup closed (chosen or dismissed), and the refusals of names, coordinates and windows.
#include "menu/title_menu.hpp"

#include "startup/title_menus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "menu_world.hpp"

namespace palisor::menu {
namespace {

class TitleMenuTest : public ::testing::Test {
 protected:
  // The title menus are taken from the shell's installed menu, so install() has to run first.
  void SetUp() override {
    world.install();
    world.app().state().manage(std::make_shared<startup::TitleMenus>(startup::TitleMenus{world.shell().installed_menu()}));
  }

  // Turns the fake shell's main thread until the popup the task handed over is shown (or the
  // call was answered without one).
  void run_main_until_shown(const testing::FakeShell::PendingCall& call) {
    // Both conditions are needed: a refused call opens no popup, and without the look at its
    // answer the loop would not end.
    while (!world.shell().popup_open() &&
           call.answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A round that ran nothing yields, so that the thread preparing the popup can get on and
      // post its task.
      if (world.shell().run_posted() == 0) std::this_thread::yield();
    }
  }

  // Suits only calls that end in a refusal. Nothing here closes a popup, so a call that opened one
  // would block in wait().
  shell::CallAnswer show(const shell::Json& args, const std::string& window = "main") {
    auto call = world.shell().call("show_title_menu", args, window);
    run_main_until_shown(call);
    return call.wait();
  }

  testing::MenuWorld world;
};

TEST_F(TitleMenuTest, AnswersOnlyOnceThePopupClosedWhetherChosenOrNot) {
  struct Case {
    std::string name, menu;
    int x, y;
    std::optional<std::string> choice;
    std::vector<std::string> events;
  };
  // The coordinates reach both ends of i32, -2147483648 and 2147483647, and have to arrive
  // unchanged. No choice means the popup was dismissed. The edit case chooses an item and still
  // expects no event, so an answer must not depend on one.
  const std::vector<Case> cases = {
      {"file", "menu.file", 10, 30, std::nullopt, {}},
      {"view", "menu.view", -40, -2147483648, "view.zoom_in", {R"(menu://zoom "in")"}},
      {"help", "menu.help", 2147483647, 0, "help.about", {"menu://about null"}},
      {"edit", "menu.edit", 0, 0, "auto.8", {}},
  };
  for (const Case& c : cases) {
    // The shell's events pile up over the loop; only those past this count belong to the current
    // case.
    const std::size_t events_before = world.shell().events().size();
    auto call = world.shell().call("show_title_menu", {{"name", c.name}, {"x", c.x}, {"y", c.y}});
    run_main_until_shown(call);
    ASSERT_TRUE(world.shell().popup_open()) << c.name;
    const auto popup = world.shell().popups().back();
    EXPECT_EQ(popup.window, "main");
    EXPECT_EQ(popup.menu, c.menu);
    EXPECT_EQ(popup.x, c.x);
    EXPECT_EQ(popup.y, c.y);
    // The popup is open: no answer yet.
    EXPECT_NE(call.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
    // Closing is what releases the answer, which is null for a choice and a dismissal alike; the
    // choice itself shows only in the events.
    ASSERT_TRUE(world.shell().close_popup(c.choice));
    const shell::CallAnswer answer = call.wait();
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    std::vector<std::string> events;
    const auto all = world.shell().events();
    for (std::size_t i = events_before; i < all.size(); ++i) events.push_back(all[i].name + " " + all[i].payload.dump());
    EXPECT_EQ(events, c.events) << c.name;
  }
  // One popup for each case, so no call opened a second one.
  EXPECT_EQ(world.shell().popups().size(), cases.size());
}

TEST_F(TitleMenuTest, RefusesNamesCoordinatesAndWindowsItCannotServe) {
  const std::string invalid = "invalid args `x` for command `show_title_menu`: ";
  // Names match by exact case, so "File" is unknown though "file" is served. 2147483648 is one
  // past the greatest i32, and 10.5 is refused instead of rounded.
  const std::vector<std::pair<shell::Json, std::string>> cases = {
      {{{"name", "File"}, {"x", 0}, {"y", 0}}, "unknown title menu: File"},
      {{{"name", "tools"}, {"x", 0}, {"y", 0}}, "unknown title menu: tools"},
      {{{"name", "file"}, {"x", 2147483648LL}, {"y", 0}}, invalid + "invalid value: integer `2147483648`, expected i32"},
      {{{"name", "file"}, {"x", 10.5}, {"y", 0}}, invalid + "invalid type: floating point `10.5`, expected i32"},
      {{{"name", "file"}, {"y", 0}}, invalid + "command show_title_menu missing required key x"},
  };
  for (const auto& [args, error] : cases) {
    const shell::CallAnswer answer = show(args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, error);
  }
  // The world creates only the window "main", so "recovery" names none. The arguments are valid,
  // which leaves the window as the sole reason to refuse.
  const shell::CallAnswer closed = show({{"name", "file"}, {"x", 1}, {"y", 1}}, "recovery");
  EXPECT_EQ(closed.value, "title menu: the calling window is not open");
  EXPECT_TRUE(world.shell().popups().empty());
}

TEST(TitleMenus, ExplainWhenTheMenuIsMissingOrLacksTheSubmenu) {
  testing::MenuWorld world;
  auto call = [&] {
    auto pending = world.shell().call("show_title_menu", {{"name", "help"}, {"x", 0}, {"y", 0}});
    return pending.wait().value;
  };
  // This world has neither an installed menu nor a managed TitleMenus, so the call has no state to
  // work from.
  EXPECT_EQ(call(), "title menus exist only on Windows");
  // A menu whose top holds no help submenu, and one whose "menu.help" is a plain item.
  auto file = *world.model().create_submenu("menu.file", "File", true, {});
  // An item carrying the right id is not enough: the lookup needs a submenu, and this one has to
  // count as not built.
  auto help = *world.model().create_item({"menu.help", "Help", true, std::nullopt});
  world.app().state().manage(std::make_shared<startup::TitleMenus>(
      startup::TitleMenus{*world.model().create_app_menu({file, help})}));
  EXPECT_EQ(call(), "title menu help was not built");
}

}  // namespace
}  // namespace palisor::menu
