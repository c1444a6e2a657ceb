// set_menu_state: the exact menu changes of each sequence, the command's argument errors, and a
// facility that fails at any step, after which the next call repairs the menu.
#include "menu/menu_state.hpp"

#include "platform/shell/menu/faulty_menu_facility.hpp"
#include "platform/shell/menu/menu_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_world.hpp"

namespace palisor::menu {
namespace {

using Lines = std::vector<std::string>;

// The defaults describe an unlocked page with a last session and nothing to export, so a test
// names only what it varies. The keys are the camelCase names the command reads, not the field
// names of MenuState.
shell::Json state_json(bool recent, bool ai, bool ai_enabled, shell::Json students = shell::Json::array(),
                       bool locked = false, bool has_last = true, bool export_available = false) {
  return shell::Json{{"navigationLocked", locked},   {"exportAvailable", export_available},
                     {"recentAvailable", recent},    {"hasLastSession", has_last},
                     {"recentStudents", students},   {"aiAvailable", ai},
                     {"aiEnabled", ai_enabled}};
}

// Change lines are compared as text, so the key order here has to match what the facility writes,
// not just the values.
std::string enabled(const std::string& id, bool on) {
  return R"({"menu_op":"set_enabled","id":")" + id + R"(","enabled":)" + (on ? "true" : "false") + "}";
}
std::string checked(bool on) {
  return std::string(R"({"menu_op":"set_checked","id":"app.local_ai","checked":)") + (on ? "true" : "false") + "}";
}
// The lines every call writes: the mark, then the four enabled states.
Lines every_call(bool mark, bool locked, bool has_last, bool export_available) {
  // Order matters, since whole lists are compared. Open Latest Session Results needs both
  // conditions: locked with a last session gives off, and so does unlocked without one. Export
  // ignores the lock.
  return {checked(mark), enabled("file.new_session", !locked), enabled("file.open_last_session", !locked && has_last),
          enabled("file.export_session", export_available), enabled("file.recent", !locked)};
}
// Takes the first list by value and extends the copy. Tests use it to spell out the order of a
// call: entries moved in the File submenu come before the five fixed lines, a rebuilt student list
// after them.
Lines join(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class MenuStateTest : public ::testing::Test {
 protected:
  void SetUp() override { world.install(); }

  // Calls the command and answers the change lines it wrote.
  Lines apply(const shell::Json& state) {
    // Goes through the command rather than the function, so reading the arguments is tested too.
    // Success answers null, and taking the lines empties the record, which leaves each call only
    // its own changes to compare.
    const shell::CallAnswer answer = world.call("set_menu_state", {{"state", state}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    return world.take_lines();
  }

  // The File submenu's entry ids, separators as "-".
  std::vector<std::string> file_ids() {
    std::vector<std::string> out;
    for (const auto& e : world.model().view(*world.handles()->file_menu).entries) {
      out.push_back(e.kind == shell::MenuEntryKind::Separator ? "-" : e.id);
    }
    return out;
  }

  testing::MenuWorld world;
};

const std::string kRecentInsert =
    R"({"menu_op":"insert","menu":"menu.file","position":1,"entry":{"id":"file.recent","kind":"submenu","label":"Recent Students","enabled":true,"accelerator":null,"entries":[{"id":"file.recent_empty","kind":"item","label":"No Recent Students","enabled":false,"accelerator":null}]}})";
// The entry is built disabled but appears here as enabled: the line shows it as it stands at the
// moment of insertion, and the test's first call, with a last session, has already switched it on
// while it was hidden.
const std::string kOpenLastInsert =
    R"({"menu_op":"insert","menu":"menu.file","position":2,"entry":{"id":"file.open_last_session","kind":"item","label":"Open Latest Session Results","enabled":true,"accelerator":null}})";

TEST_F(MenuStateTest, ShowsAndHidesTheRecentEntriesAndAnIdenticalCallOnlyReappliesTheStates) {
  EXPECT_EQ(apply(state_json(false, false, false)), every_call(false, false, true, false));
  // Both go directly after New Session, at positions 1 and 2, and before the states are set. The
  // order is fixed, because the second position counts the entry inserted first.
  EXPECT_EQ(apply(state_json(true, false, false)),
            join({kRecentInsert, kOpenLastInsert}, every_call(false, false, true, false)));
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"file.new_session", "file.recent", "file.open_last_session", "-",
                                                  "file.export_session", "-", "app.preferences", "-", "app.quit"}));
  // The same state again: no entry moves.
  EXPECT_EQ(apply(state_json(true, false, false)), every_call(false, false, true, false));
  // Hidden again, whatever hasLastSession says.
  EXPECT_EQ(apply(state_json(false, false, false, shell::Json::array(), false, false)),
            join({R"({"menu_op":"remove","menu":"menu.file","id":"file.recent"})",
                  R"({"menu_op":"remove","menu":"menu.file","id":"file.open_last_session"})"},
                 every_call(false, false, false, false)));
}

TEST_F(MenuStateTest, EnabledStatesFollowTheLockTheLastSessionAndTheExport) {
  struct Case {
    bool locked, has_last, export_available;
  };
  for (const Case& c : std::vector<Case>{{true, true, true}, {true, true, false}, {false, false, true}, {false, true, false}}) {
    // The last line is the one for file.recent only because the student list stays empty in each
    // case; a changed list would add its rebuild lines after it.
    EXPECT_EQ(apply(state_json(true, false, false, shell::Json::array(), c.locked, c.has_last, c.export_available)).back(),
              enabled("file.recent", !c.locked));
    // Reads the state back from the model, so the check rests on the entries themselves and not
    // only on the lines written.
    const auto view = [&](const shell::MenuHandle& h) { return world.model().view(*h).enabled; };
    auto h = world.handles();
    EXPECT_EQ(view(h->new_session), !c.locked);
    EXPECT_EQ(view(h->open_last_session), !c.locked && c.has_last);
    EXPECT_EQ(view(h->export_session), c.export_available);
    EXPECT_EQ(view(h->recent_menu), !c.locked);
  }
}

TEST_F(MenuStateTest, PutsLocalAiRightUnderSettingsInBothShapes) {
  // Placed before this call's mark is set: it shows the last call's.
  const auto ai_entry_marked = [](bool mark) {
    // The second closing brace ends the whole change line, so callers only put the operation, menu
    // and position in front.
    return std::string(R"("entry":{"id":"app.local_ai","kind":"check","label":"Local AI","enabled":true,"accelerator":null,"checked":)") +
           (mark ? "true" : "false") + "}}";
  };
  const std::string ai_entry = ai_entry_marked(false);
  // Settings is at index 4 in new session, separator, export, separator, Settings, so Local AI
  // goes to 5. Its line still shows false, as the mark becomes true only afterwards.
  EXPECT_EQ(apply(state_json(false, true, true)),
            join({R"({"menu_op":"insert","menu":"menu.file","position":5,)" + ai_entry}, every_call(true, false, true, false)));
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"file.new_session", "-", "file.export_session", "-", "app.preferences",
                                                  "app.local_ai", "-", "app.quit"}));
  // The mark is set even while the entry is out of the menu. That is why the insertion further
  // down shows true although that call itself asks for false.
  EXPECT_EQ(apply(state_json(false, false, true)),
            join({R"({"menu_op":"remove","menu":"menu.file","id":"app.local_ai"})"}, every_call(true, false, true, false)));
  // With the recent entries shown in the same call, Settings… has moved down by two.
  Lines both = apply(state_json(true, true, false));
  // Three insertions, then the five lines each call writes. Local AI comes last of the three, so
  // its position must be worked out after the recent entries are in: Settings has gone from 4 to
  // 6, which gives 7.
  ASSERT_EQ(both.size(), 3u + 5u);
  EXPECT_EQ(both[2], R"({"menu_op":"insert","menu":"menu.file","position":7,)" + ai_entry_marked(true));
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"file.new_session", "file.recent", "file.open_last_session", "-",
                                                  "file.export_session", "-", "app.preferences", "app.local_ai", "-",
                                                  "app.quit"}));
}

TEST_F(MenuStateTest, RebuildsTheRecentStudentsOnlyWhenTheListChanged) {
  // The second student has no grade, and the first one's has no effect on the entry made for it.
  const shell::Json two = {{{"id", "17"}, {"name", "Tom & Jerry"}, {"grade", 4}}, {{"id", "a.b"}, {"name", "Ada"}}};
  // An empty first list changes nothing: "No Recent Students" stays.
  EXPECT_EQ(apply(state_json(false, false, false)).size(), 5u);
  // The submenu is rebuilt although it is not shown in File, so it is already right when it is
  // next inserted. Its old entries are removed before the new ones are appended.
  EXPECT_EQ(apply(state_json(false, false, false, two)),
            join(every_call(false, false, true, false),
                 {R"({"menu_op":"remove","menu":"file.recent","id":"file.recent_empty"})",
                  R"({"menu_op":"append","menu":"file.recent","entry":{"id":"file.recent.17","kind":"item","label":"Tom && Jerry","enabled":true,"accelerator":null}})",
                  R"({"menu_op":"append","menu":"file.recent","entry":{"id":"file.recent.a.b","kind":"item","label":"Ada","enabled":true,"accelerator":null}})"}));
  // An unchanged list writes just the five fixed lines, so the students are compared with those of
  // the last call.
  EXPECT_EQ(apply(state_json(false, false, false, two)).size(), 5u);
  // One name changed: the whole submenu is rebuilt.
  shell::Json renamed = two;
  renamed[1]["name"] = "Ada L.";
  // The comparison covers names as well as ids, and one difference replaces each entry, including
  // the unchanged Tom & Jerry.
  EXPECT_EQ(apply(state_json(false, false, false, renamed)),
            join(every_call(false, false, true, false),
                 {R"({"menu_op":"remove","menu":"file.recent","id":"file.recent.17"})",
                  R"({"menu_op":"remove","menu":"file.recent","id":"file.recent.a.b"})",
                  R"({"menu_op":"append","menu":"file.recent","entry":{"id":"file.recent.17","kind":"item","label":"Tom && Jerry","enabled":true,"accelerator":null}})",
                  R"({"menu_op":"append","menu":"file.recent","entry":{"id":"file.recent.a.b","kind":"item","label":"Ada L.","enabled":true,"accelerator":null}})"}));
  // Back to empty: "No Recent Students", disabled.
  EXPECT_EQ(apply(state_json(false, false, false)),
            join(every_call(false, false, true, false),
                 {R"({"menu_op":"remove","menu":"file.recent","id":"file.recent.17"})",
                  R"({"menu_op":"remove","menu":"file.recent","id":"file.recent.a.b"})",
                  R"({"menu_op":"append","menu":"file.recent","entry":{"id":"file.recent_empty","kind":"item","label":"No Recent Students","enabled":false,"accelerator":null}})"}));
}

TEST_F(MenuStateTest, RefusesAStateItCannotReadAndTouchesNothing) {
  shell::Json missing = state_json(true, true, true);
  // Leaving out a single field must refuse the whole state; a default in its place would quietly
  // switch Local AI off.
  missing.erase("aiEnabled");
  // A numeric id is refused rather than turned into text, and one bad student is enough to refuse
  // the state around it.
  shell::Json wrong_student = state_json(true, true, true, shell::Json::array({{{"id", 17}, {"name", "Ada"}}}));
  const std::vector<std::pair<shell::Json, std::string>> cases = {
      {{{"state", missing}}, "invalid args `state` for command `set_menu_state`: missing field `aiEnabled`"},
      {{{"state", wrong_student}},
       "invalid args `state` for command `set_menu_state`: invalid type: integer `17`, expected a string"},
      {shell::Json::object(), "invalid args `state` for command `set_menu_state`: command set_menu_state missing required key state"},
  };
  // The text is compared as well as the change lines, so a change made before the arguments were
  // fully read would be noticed either way.
  const std::string before = world.menu_text();
  for (const auto& [args, error] : cases) {
    const shell::CallAnswer answer = world.call("set_menu_state", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, error);
  }
  EXPECT_TRUE(world.take_lines().empty());
  EXPECT_EQ(world.menu_text(), before);
}

// Each operation of a call that changes everything may fail: the call answers the facility's
// text, and the next call with the same state leaves the menu exactly as an undisturbed call does.
TEST(MenuStateFaults, TheNextCallRepairsAMenuLeftHalfDone) {
  // The two states differ so that one call has to do each kind of work: take out both recent
  // entries, insert Local AI, set the mark and enabled states, and replace one student by two.
  const shell::Json before = state_json(true, false, false, {{{"id", "1"}, {"name", "Old"}}});
  const shell::Json target = state_json(false, true, true, {{{"id", "2"}, {"name", "New"}}, {{"id", "3"}, {"name", "B"}}});
  const auto read = [](const shell::Json& json) { return *read_record<MenuState>(shell::Json(json)); };

  std::string expected;
  std::size_t operations = 0;
  {
    testing::MenuWorld world;
    shell::FaultyMenuFacility counting(world.model());
    world.install(&counting);
    ASSERT_TRUE(set_menu_state(*world.handles(), read(before)));
    // Leaves the build and the first state out of the count, so that step 1 is the first operation
    // of the target call.
    const std::size_t start = counting.operations();
    ASSERT_TRUE(set_menu_state(*world.handles(), read(target)));
    operations = counting.operations() - start;
    // The target state takes Recent Students out of File, so the submenu is added to the text
    // separately; otherwise a half-rebuilt student list would go unnoticed.
    expected = world.menu_text() + shell::menu_entry_json(world.model().view(*world.handles()->recent_menu)).dump();
  }
  // Guards against a loop that tests next to nothing. Two removals, one insertion, the mark, four
  // states, one old student removed and two appended already make 11.
  ASSERT_GT(operations, 10u);
  for (std::size_t step = 1; step <= operations; ++step) {
    testing::MenuWorld world;
    shell::FaultyMenuFacility faulty(world.model());
    world.install(&faulty);
    ASSERT_TRUE(set_menu_state(*world.handles(), read(before)));
    // Counted from the operations done so far, so the fault falls inside the target call and not
    // in the setup before it.
    faulty.fail_operation(faulty.operations() + step);
    auto failed = set_menu_state(*world.handles(), read(target));
    ASSERT_FALSE(failed) << step;
    EXPECT_TRUE(failed.error().starts_with("menu facility fault: ")) << failed.error();
    // The fault strikes once, so this call can finish. It has to go by what the menu really holds:
    // state remembered as applied before the failure would make it skip work that was never done.
    ASSERT_TRUE(set_menu_state(*world.handles(), read(target))) << step;
    EXPECT_EQ(world.menu_text() + shell::menu_entry_json(world.model().view(*world.handles()->recent_menu)).dump(),
              expected)
        << step;
  }
}

}  // namespace
}  // namespace palisor::menu
