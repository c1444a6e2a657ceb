// Clicks on the program's entries: each id's event and payload, ids that do nothing, the Local AI
// mark put back before its event, and a failed event's log record.
#include "menu/menu_events.hpp"

#include "capture_sink.hpp"
#include "menu/menu_state.hpp"
#include "platform/shell/menu/faulty_menu_facility.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_world.hpp"

namespace palisor::menu {
namespace {

std::vector<std::string> event_texts(const testing::FakeShell& shell) {
  std::vector<std::string> out;
  for (const auto& event : shell.events()) out.push_back(event.name + " " + event.payload.dump());
  return out;
}

TEST(MenuEvents, EachIdSendsItsEventToEveryWindow) {
  // For recent students the handler cuts the prefix "file.recent." and sends whatever follows.
  // That is why "file.recent.." yields "." and the dots in "a.b.c" survive: splitting at the last
  // dot would send only "c".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.preferences", "menu://preferences null"},
      {"file.new_session", "menu://new-session null"},
      {"file.open_last_session", "menu://open-last-session null"},
      {"file.export_session", "menu://export-session null"},
      {"app.check_updates", "menu://check-updates null"},
      {"help.docs", "menu://open-docs null"},
      {"help.website", "menu://open-website null"},
      {"help.support", "menu://open-support null"},
      {"help.feedback", "menu://open-feedback null"},
      {"help.whats_new", "menu://whats-new null"},
      {"help.about", "menu://about null"},
      {"view.zoom_in", R"(menu://zoom "in")"},
      {"view.zoom_out", R"(menu://zoom "out")"},
      {"view.zoom_reset", R"(menu://zoom "reset")"},
      {"app.local_ai", "menu://toggle-local-ai null"},
      {"file.recent.42", R"(menu://open-student "42")"},
      {"file.recent.a.b.c", R"(menu://open-student "a.b.c")"},
      {"file.recent..", R"(menu://open-student ".")"},
  };
  for (const auto& [id, event] : cases) {
    // A fresh world per id keeps the event list to this one click, so a second event sent by
    // mistake would show.
    testing::MenuWorld world;
    world.install();
    world.shell().menu(id);
    EXPECT_EQ(event_texts(world.shell()), std::vector<std::string>{event}) << id;
    ASSERT_EQ(world.shell().events().size(), 1u);
    EXPECT_EQ(world.shell().events()[0].target, std::nullopt) << id;
  }
}

TEST(MenuEvents, OtherIdsDoNothingAndLogNothing) {
  testing::ScopedCapture capture;
  testing::MenuWorld world;
  world.install();
  // These are near misses: "file.recent." has the prefix but no student id after it, "file.recent"
  // lacks the final dot, and the changed case and trailing space show that ids are matched
  // exactly. "auto.4" is the standard Undo item, which has no event of the program's own.
  for (const std::string id : {"file.recent_empty", "file.recent.", "file.recent", "menu.file", "auto.4",
                               "APP.PREFERENCES", "help.docs ", "view.zoom", ""}) {
    world.shell().menu(id);
  }
  EXPECT_TRUE(world.shell().events().empty());
  EXPECT_TRUE(world.take_lines().empty());
  EXPECT_EQ(world.shell().exit_code(), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(MenuEvents, LocalAiGetsTheMarkThePageLastSetBeforeItsEvent) {
  testing::MenuWorld world;
  world.install();
  auto handles = world.handles();
  // Both marks are tried in one world, so the second pass also shows that the handler uses the
  // newest state and not the one remembered from the first.
  for (const bool enabled : {false, true}) {
    MenuState state;
    // Local AI must be available here, because the click below looks for the entry in the
    // installed menu and it is kept out of there until then.
    state.ai_available = true;
    state.ai_enabled = enabled;
    ASSERT_TRUE(set_menu_state(*handles, state));
    (void)world.take_lines();
    // The click flips the mark; the handler puts it back, then the event goes out.
    ASSERT_EQ(world.model().click(*world.shell().installed_menu(), "app.local_ai"), shell::MenuEntryKind::Check);
    // The model's click only flips the mark; this call is what hands the id to the handler. With
    // enabled false the lines are therefore true from the click, then false from the handler.
    world.shell().menu("app.local_ai");
    const std::string flipped = enabled ? "false" : "true";
    const std::string restored = enabled ? "true" : "false";
    EXPECT_EQ(world.take_lines(),
              (std::vector<std::string>{R"({"menu_op":"set_checked","id":"app.local_ai","checked":)" + flipped + "}",
                                        R"({"menu_op":"set_checked","id":"app.local_ai","checked":)" + restored + "}"}));
    EXPECT_EQ(world.model().view(*handles->local_ai).checked, enabled);
  }
  // Events are not cleared between the passes, so two of them means one per click.
  EXPECT_EQ(event_texts(world.shell()),
            (std::vector<std::string>{"menu://toggle-local-ai null", "menu://toggle-local-ai null"}));
}

TEST(MenuEvents, ExitAsksToEndTheProgramWithoutAMenuEvent) {
  testing::MenuWorld world;
  world.install();
  world.shell().menu("app.quit");
  // No database is open here, so the request ends the program at once (with one, it goes to the
  // page as "app-exit-requested").
  EXPECT_EQ(world.shell().exit_code(), 0);
  EXPECT_TRUE(world.shell().events().empty());
}

TEST(MenuEvents, AnEventTheShellRefusesIsLoggedAndLost) {
  testing::ScopedCapture capture;
  testing::MenuWorld world;
  world.install();
  // Set after the install so that only the clicks below meet it. The three ids cover an event
  // without payload, one with a fixed payload and one with a student id; the log names the event
  // but not its payload.
  world.shell().fail_emits("the window is gone");
  world.shell().menu("help.about");
  world.shell().menu("view.zoom_in");
  world.shell().menu("file.recent.7");
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, "palisor_lib::menu"),
            (std::vector<std::string>{"menu: failed to emit menu://about: the window is gone",
                                      "menu: failed to emit menu://zoom: the window is gone",
                                      "menu: failed to emit menu://open-student: the window is gone"}));
}

TEST(MenuEvents, AMarkThatCannotBePutBackIsLoggedAndTheEventStillGoes) {
  testing::ScopedCapture capture;
  testing::MenuWorld world;
  shell::FaultyMenuFacility faulty(world.model());
  world.install(&faulty);
  // The count already includes the whole build, so adding one aims the fault at the next
  // operation, which is the handler's set_checked.
  faulty.fail_operation(faulty.operations() + 1);
  world.shell().menu("app.local_ai");
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, "palisor_lib::menu"),
            std::vector<std::string>{"menu: failed to reset Local AI check: menu facility fault: set_checked"});
  // Restoring the mark and sending the event are independent: returning early on the failed mark
  // would lose the user's click.
  EXPECT_EQ(event_texts(world.shell()), std::vector<std::string>{"menu://toggle-local-ai null"});
}

}  // namespace
}  // namespace palisor::menu
