// The built program's menu over the headless protocol (in the recovery window, which needs no
// key store): the application menu line, set_menu_state's changes, clicks and their events, and
// show_title_menu answered only once its popup closed.
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// A new fixture is built for each test, so each one drives its own program over its own empty data
// and state folders. Nothing a test does to the menu reaches the next one.
class MenuE2eTest : public ::testing::Test {
 protected:
  // Both the skip and a failed assertion here keep the test body from running, so a body can use
  // the program without checking that it started.
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    stdfs::create_directories(temp / "data");
    stdfs::create_directories(temp / "state");
    program.emplace(std::vector<std::string>{"--headless"},
                    std::map<std::string, std::string>{{"XDG_DATA_HOME", (temp / "data").string()},
                                                       {"XDG_STATE_HOME", (temp / "state").string()},
                                                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                    temp / "menu.err");
    // Reading this line takes it out of the stream, so the first next() of a test returns what
    // follows it. Only the beginning is compared, which leaves the rest of the line free to
    // change.
    const auto window = program->next_line();
    ASSERT_TRUE(window && window->starts_with(R"({"window_created":"recovery")")) << window.value_or("(none)");
  }

  // The end of output becomes a text that equals no expected line, so a program that stops early
  // fails a comparison with a readable message.
  std::string next() { return program->next_line().value_or("(end)"); }

  // Sends without waiting for the answer. The test picks the id and reads the lines itself,
  // because menu changes, popups and events arrive before the reply and their order is what is
  // checked.
  void call(int id, const std::string& command, const json& args) {
    program->send(json{{"call", id}, {"window", "recovery"}, {"cmd", command}, {"args", args}}.dump());
  }

  // Declared before the program so that it is destroyed after it: the folders outlive the process
  // that uses them.
  testing::TempDir temp;
  std::optional<testing::ProgramProcess> program;
};

TEST_F(MenuE2eTest, TheMenuLineHoldsTheWholeMenu) {
  ASSERT_EQ(program->app_menu_lines().size(), 1u);
  const json menu = json::parse(program->app_menu_lines()[0])["app_menu"];
  ASSERT_EQ(menu.size(), 4u);
  std::vector<std::string> titles;
  std::vector<std::string> accelerators;
  for (const json& submenu : menu) {
    titles.push_back(submenu["id"].get<std::string>() + " " + submenu["label"].get<std::string>());
    for (const json& entry : submenu["entries"]) {
      // This lookup on a const json has no fallback for a missing key, so it relies on the entries
      // writing accelerator even when it is null.
      if (!entry["accelerator"].is_null()) accelerators.push_back(entry["accelerator"]);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"menu.file File", "menu.edit Edit", "menu.view View", "menu.help Help"}));
  EXPECT_EQ(menu[0]["entries"].size(), 7u);
  EXPECT_EQ(menu[0]["entries"][2], (json{{"id", "file.export_session"}, {"kind", "item"}, {"label", "Export Report\u2026"},
                                          {"enabled", false}, {"accelerator", nullptr}}));
  EXPECT_EQ(menu[0]["entries"][4]["label"], "Settings\u2026");
  EXPECT_EQ(menu[1]["entries"].size(), 7u);
  EXPECT_EQ(menu[1]["entries"][6]["role"], "select_all");
  EXPECT_EQ(menu[3]["entries"].size(), 10u);
  EXPECT_EQ(menu[3]["entries"][6]["label"], "Send Feedback\u2026");
  EXPECT_EQ(accelerators, (std::vector<std::string>{"CmdOrCtrl+N", "CmdOrCtrl+,", "CmdOrCtrl+Q", "CmdOrCtrl+=",
                                                    "CmdOrCtrl+-", "CmdOrCtrl+0"}));
}

TEST_F(MenuE2eTest, StateClicksAndTheTitlePopupTravelAsLines) {
  // The dot in the id and the ampersand in the name are deliberate: the id must come back whole
  // from a click, and the name must be escaped in the label.
  const json students = json::array({{{"id", "4.2"}, {"name", "Tom & Jerry"}}});
  const json state = {{"navigationLocked", false}, {"exportAvailable", true}, {"recentAvailable", true},
                      {"hasLastSession", false},   {"recentStudents", students}, {"aiAvailable", true},
                      {"aiEnabled", false}};
  call(1, "set_menu_state", {{"state", state}});
  std::vector<std::string> ops;
  std::string last;
  // The reply closes the list of changes. If the program ends first, "(end)" fails the assertion
  // below, so the loop cannot run forever.
  for (std::string line = next(); line != R"({"reply":1,"ok":null})"; line = next()) {
    ASSERT_TRUE(line.starts_with(R"({"menu_op":)")) << line;
    last = line;
    // Changes to an existing entry carry its id, while insert and append name the menu they add
    // to. The append checked below has no id at its top level and so becomes "append file.recent".
    ops.push_back(json::parse(line)["menu_op"].get<std::string>() + " " +
                  json::parse(line).value("id", json::parse(line).value("menu", std::string())));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"insert menu.file", "insert menu.file", "insert menu.file",
                                           "set_checked app.local_ai", "set_enabled file.new_session",
                                           "set_enabled file.open_last_session", "set_enabled file.export_session",
                                           "set_enabled file.recent", "remove file.recent_empty", "append file.recent"}));
  EXPECT_EQ(last, R"({"menu_op":"append","menu":"file.recent","entry":{"id":"file.recent.4.2","kind":"item",)"
                  R"("label":"Tom && Jerry","enabled":true,"accelerator":null}})");

  // The student's entry, as the page would click it from the popup of the File title.
  call(2, "show_title_menu", {{"name", "file"}, {"x", -5}, {"y", 30}});
  // The popup line comes without reply 2; the call stays open until an entry is chosen or the
  // popup is closed.
  EXPECT_EQ(next(), R"({"popup":{"window":"recovery","menu":"menu.file","x":-5,"y":30}})");
  program->send(R"({"menu": "file.recent.4.2"})");
  EXPECT_EQ(next(), R"({"event":"menu://open-student","payload":"4.2"})");
  EXPECT_EQ(next(), R"({"reply":2,"ok":null})");

  // Local AI: the click flips the mark, the program puts it back, then the event.
  program->send(R"({"menu": "app.local_ai"})");
  EXPECT_EQ(next(), R"({"menu_op":"set_checked","id":"app.local_ai","checked":true})");
  EXPECT_EQ(next(), R"({"menu_op":"set_checked","id":"app.local_ai","checked":false})");
  EXPECT_EQ(next(), R"({"event":"menu://toggle-local-ai","payload":null})");

  // A dismissed popup answers too; the disabled Open Latest Session Results cannot be chosen.
  call(3, "show_title_menu", {{"name", "help"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(next(), R"({"popup":{"window":"recovery","menu":"menu.help","x":0,"y":0}})");
  // The state sent hasLastSession as false, which disabled this entry. The refusal is a line of
  // its own and leaves call 3 unanswered until popup_closed.
  program->send(R"({"menu": "file.open_last_session"})");
  EXPECT_EQ(next(), R"({"error":"menu: no enabled entry of the application menu has that id"})");
  program->send(R"({"popup_closed": true})");
  EXPECT_EQ(next(), R"({"reply":3,"ok":null})");

  // Exit without a database ends the program at once.
  program->send(R"({"menu": "app.quit"})");
  EXPECT_EQ(program->finish(), std::vector<std::string>{R"({"exit":0})"});
  EXPECT_EQ(program->exit_code(), 0);
}

TEST_F(MenuE2eTest, TheEndOfInputDismissesAnOpenPopup) {
  call(1, "show_title_menu", {{"name", "view"}, {"x", 3}, {"y", 4}});
  EXPECT_EQ(next(), R"({"popup":{"window":"recovery","menu":"menu.view","x":3,"y":4}})");
  // The open call is answered before the exit line, so no caller is left waiting.
  EXPECT_EQ(program->finish(), (std::vector<std::string>{R"({"reply":1,"ok":null})", R"({"exit":0})"}));
  EXPECT_EQ(program->exit_code(), 0);
}

}  // namespace
}  // namespace palisor
