// The settings commands through the dispatcher, on real SQLCipher files: round trips on both
// databases, the LIKE prefix rules, stored values that do not read, and the refusals.
#include "db/settings_commands.hpp"

#include "core/command.hpp"
#include "db/command_error.hpp"
#include "db/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "keyed_databases.hpp"

namespace palisor::db {
namespace {

using palisor::testing::CommandHarness;
using palisor::testing::KeyedDatabases;

// The settings commands and one command whose body fails while it holds a connection.
std::vector<command::CommandSpec> commands_under_test() {
  auto commands = settings_commands();
  // The descriptors after the lambda supply its parameters in order: State gives db, and
  // OptionalBoolean gives is_demo from the isDemo argument.
  commands.push_back(command::make_command(
      "fail_holding_connection", command::Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool is_demo) -> DbOutcome<void> {
        auto connection = select_connection(*db, is_demo);
        // The connection is still in scope at the throw, so unwinding releases it and poisons its
        // lock. When the selection itself fails there is nothing to poison, and the error is
        // returned as usual.
        if (connection) throw std::runtime_error("failed while holding the connection");
        return std::unexpected(std::move(connection.error()));
      },
      command::State<DbState>{}, command::OptionalBoolean{"isDemo"}));
  return commands;
}

// The parameter chooses the database: false runs a test on the main one, true on the demonstration
// one.
class SettingsCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  // The answer's value as compact JSON, prefixed with "ok " or "err ".
  std::string call(const std::string& command, shell::Json args) {
    // On the main run isDemo is left out instead of being sent as false, so those runs also cover
    // the default.
    if (GetParam()) args["isDemo"] = true;
    const shell::CallAnswer answer = harness_.call(command, args);
    return (answer.ok ? "ok " : "err ") + answer.value.dump();
  }
  // The keys listed for `prefix` (all without one), sorted.
  std::string listed_keys(std::optional<std::string> prefix) {
    // Starts as an empty object, so that a call without a prefix sends {} and not null. An absent
    // prefix and an empty one stay distinct requests.
    shell::Json args = shell::Json::object();
    if (prefix) args["prefix"] = *prefix;
    if (GetParam()) args["isDemo"] = true;
    const shell::CallAnswer answer = harness_.call("list_settings", args);
    // An error is returned in place of the keys, so a failed listing cannot pass for an empty one.
    if (!answer.ok) return "err " + answer.value.dump();
    std::vector<std::string> keys;
    for (const auto& entry : answer.value) keys.push_back(entry["key"].get<std::string>());
    // Makes the expectations independent of the order in which rows are listed. The comparison is
    // by byte, so capitals come first: "Theme:dark" before "theme:light".
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (const auto& key : keys) out += (out.empty() ? "" : " ") + key;
    return out;
  }

  // Must stay above harness_: members are initialised in order of declaration, and the harness
  // takes its state from here.
  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
  CommandHarness harness_{commands_under_test(), dbs_.state()};
};

TEST_P(SettingsCommandsTest, ValuesRoundTripAsSortedCompactJson) {
  // A key that was never set answers null, not an error.
  EXPECT_EQ(call("get_setting", {{"key", "never"}}), "ok null");

  // OrderedJson keeps the keys as written, z, a, m, so the sorted answer below cannot come from
  // the input already being sorted. Sorting reaches nested objects too (b before y), while array
  // elements keep their order.
  const shell::OrderedJson unordered = shell::OrderedJson::parse(R"({"z":"x","a":1,"m":{"y":[true,null],"b":2.5}})");
  EXPECT_EQ(call("set_setting", {{"key", "prefs"}, {"value", unordered}}), "ok null");
  EXPECT_EQ(call("get_setting", {{"key", "prefs"}}), R"(ok {"a":1,"m":{"b":2.5,"y":[true,null]},"z":"x"})");

  // Setting an existing key replaces its value, even with one of another JSON type; the list below
  // still has one entry.
  EXPECT_EQ(call("set_setting", {{"key", "prefs"}, {"value", "second"}}), "ok null");
  EXPECT_EQ(call("get_setting", {{"key", "prefs"}}), R"(ok "second")");
  EXPECT_EQ(call("list_settings", shell::Json::object()), R"(ok [{"key":"prefs","value":"second"}])");

  // null is a value: stored as the text "null", read back as null, still listed.
  EXPECT_EQ(call("set_setting", {{"key", "empty"}, {"value", nullptr}}), "ok null");
  // Reads the same as a key that does not exist, so only the listing can tell a stored null from a
  // missing setting.
  EXPECT_EQ(call("get_setting", {{"key", "empty"}}), "ok null");
  EXPECT_EQ(call("list_settings", {{"prefix", "emp"}}), R"(ok [{"key":"empty","value":null}])");

  EXPECT_EQ(call("delete_setting", {{"key", "prefs"}}), "ok null");
  // The second delete finds no row and still succeeds.
  EXPECT_EQ(call("delete_setting", {{"key", "prefs"}}), "ok null");
  EXPECT_EQ(call("get_setting", {{"key", "prefs"}}), "ok null");
  EXPECT_EQ(listed_keys(std::nullopt), "empty");
}

TEST_P(SettingsCommandsTest, EachDatabaseKeepsItsOwnTable) {
  ASSERT_EQ(call("set_setting", {{"key", "mine"}, {"value", 1}}), "ok null");
  // The other database does not see the row.
  const shell::CallAnswer other = harness_.call("get_setting", {{"key", "mine"}, {"isDemo", !GetParam()}});
  // This request went straight to harness_, because call() would have set isDemo back to true on
  // the demonstration run.
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.value.dump(), "null");
  // The row is in the file of the selected database.
  auto connection = select_connection(*dbs_.state(), GetParam());
  ASSERT_TRUE(connection.has_value());
  // Reads the table without the commands, which shows the stored form: the number 1 is kept as the
  // JSON text "1".
  auto stored = (*connection)->prepare("SELECT value FROM settings WHERE key = 'mine'");
  ASSERT_TRUE(stored.has_value() && stored->step().value_or(false));
  EXPECT_EQ(stored->text(0).value_or(""), "1");
}

TEST_P(SettingsCommandsTest, KeysAreExactButPrefixesFollowLike) {
  // The keys are picked to tell wildcards from literal characters: "themeXmode" matches "theme_"
  // only if the underscore is a wildcard, and "50_off" matches "50%" only if the percent sign is.
  for (const char* key : {"Theme:dark", "theme:light", "themeXmode", "theme", "other", "50%off", "50_off"}) {
    ASSERT_EQ(call("set_setting", {{"key", key}, {"value", key}}), "ok null");
  }
  ASSERT_EQ(call("set_setting", {{"key", "Case"}, {"value", "upper"}}), "ok null");
  ASSERT_EQ(call("set_setting", {{"key", "case"}, {"value", "lower"}}), "ok null");
  EXPECT_EQ(call("get_setting", {{"key", "Case"}}), R"(ok "upper")");
  EXPECT_EQ(call("get_setting", {{"key", "case"}}), R"(ok "lower")");
  // Deleting under a third spelling succeeds without touching "case", so deletion compares keys
  // exactly as well.
  EXPECT_EQ(call("delete_setting", {{"key", "CASE"}}), "ok null");
  EXPECT_EQ(call("get_setting", {{"key", "case"}}), R"(ok "lower")");

  // LIKE ignores the case of ASCII letters, so "Theme:dark" is included; "theme" has no colon and
  // is not.
  EXPECT_EQ(listed_keys("theme:"), "Theme:dark theme:light");
  // The underscore needs exactly one character, here ":" or "X", so the bare "theme" is too short
  // to match.
  EXPECT_EQ(listed_keys("theme_"), "Theme:dark theme:light themeXmode");
  // The percent sign covers any run of characters: in "theme" it stands for "hem", and nothing has
  // to follow the final e.
  EXPECT_EQ(listed_keys("t%e"), "Theme:dark theme theme:light themeXmode");
  EXPECT_EQ(listed_keys("50%"), "50%off 50_off");
  EXPECT_EQ(listed_keys("cas"), "Case case");
  EXPECT_EQ(listed_keys(""), listed_keys(std::nullopt));
  EXPECT_EQ(listed_keys("nothing"), "");
}

TEST_P(SettingsCommandsTest, StoredValuesThatDoNotReadAreSerializationErrors) {
  // The readable row is there to show which requests the two bad rows below affect.
  ASSERT_EQ(call("set_setting", {{"key", "good"}, {"value", {1, 2}}}), "ok null");
  dbs_.exec(GetParam(), "INSERT INTO settings VALUES ('bad', '{not json')");
  // A TEXT column turns a stored number into text, but keeps a blob a blob.
  dbs_.exec(GetParam(), "INSERT INTO settings VALUES ('blob', X'7B7D')");

  const std::string bad = call("get_setting", {{"key", "bad"}});
  // Only the start is compared, which leaves the column number and the rest of the parser's
  // message open.
  EXPECT_TRUE(bad.starts_with(R"(err {"code":"SerializationError","message":"invalid JSON at line 1, column )")) << bad;
  EXPECT_EQ(call("get_setting", {{"key", "blob"}}),
            R"(err {"code":"SerializationError","message":"Invalid column type Blob at index: 0, name: value"})");
  EXPECT_EQ(call("get_setting", {{"key", "good"}}), "ok [1,2]");
  // One unreadable row fails the whole listing; the good rows are not returned without it.
  EXPECT_TRUE(call("list_settings", shell::Json::object()).starts_with(R"(err {"code":"SerializationError")"));
  // The prefix leaves both bad rows out before their values are read, so this listing succeeds.
  EXPECT_EQ(listed_keys("go"), "good");
}

TEST_P(SettingsCommandsTest, ArgumentsAreReadInOrderBeforeAnyDatabaseWork) {
  // Argument refusals are plain strings, unlike the objects with code and message that the
  // database errors produce.
  EXPECT_EQ(call("get_setting", shell::Json::object()),
            R"(err "invalid args `key` for command `get_setting`: command get_setting missing required key key")");
  EXPECT_EQ(call("set_setting", {{"value", 1}}),
            R"(err "invalid args `key` for command `set_setting`: command set_setting missing required key key")");
  EXPECT_EQ(call("set_setting", {{"key", "k"}}),
            R"(err "invalid args `value` for command `set_setting`: command set_setting missing required key value")");
  // A number is not turned into the key "5"; it is refused by type.
  EXPECT_EQ(call("delete_setting", {{"key", 5}}),
            R"(err "invalid args `key` for command `delete_setting`: invalid type: integer `5`, expected a string")");
  // Being optional only allows the prefix to be absent: a value of the wrong type is still
  // refused.
  EXPECT_EQ(call("list_settings", {{"prefix", true}}),
            R"(err "invalid args `prefix` for command `list_settings`: invalid type: boolean `true`, expected a string")");
  // The refused set_setting calls above wrote nothing.
  EXPECT_EQ(listed_keys(std::nullopt), "");
}

// The lambda names the two runs Main and Demo, in place of the default index.
INSTANTIATE_TEST_SUITE_P(MainAndDemo, SettingsCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

// Not parameterised, because the two databases answer differently in these tests. Its call() sends
// the arguments untouched, so each request states its own isDemo or leaves it out.
class SettingsRefusalsTest : public ::testing::Test {
 protected:
  std::string call(const std::string& command, const shell::Json& args) {
    const shell::CallAnswer answer = harness_.call(command, args);
    return (answer.ok ? "ok " : "err ") + answer.value.dump();
  }
  KeyedDatabases dbs_{KeyedDatabases::Schema::Latest};
  CommandHarness harness_{commands_under_test(), dbs_.state()};
};

TEST_F(SettingsRefusalsTest, AnUnavailableMainDatabaseRefusesWithItsReason) {
  // Stored before the reason is set, so that the last line can show the demonstration database
  // still answering with real data.
  ASSERT_EQ(call("set_setting", {{"key", "k"}, {"value", "v"}, {"isDemo", true}}), "ok null");
  dbs_.state()->set_unavailability_reason("Your records could not be reopened after the restore.");
  const std::string refused =
      R"(err {"code":"Unavailable","message":"Your records could not be reopened after the restore."})";
  // Across these four calls isDemo is absent, null, false and absent again; each form selects the
  // main database and meets the same refusal.
  EXPECT_EQ(call("get_setting", {{"key", "k"}}), refused);
  EXPECT_EQ(call("set_setting", {{"key", "k"}, {"value", 1}, {"isDemo", nullptr}}), refused);
  EXPECT_EQ(call("delete_setting", {{"key", "k"}, {"isDemo", false}}), refused);
  EXPECT_EQ(call("list_settings", shell::Json::object()), refused);
  EXPECT_EQ(call("get_setting", {{"key", "k"}, {"isDemo", true}}), R"(ok "v")");
}

TEST_F(SettingsRefusalsTest, APoisonedConnectionAnswersLockPoisonedAndNeverCrashes) {
  // Without isDemo the failing command takes the main connection. Its exception comes back as a
  // failed answer, and the harness goes on to serve the calls below.
  const shell::CallAnswer panic = harness_.call("fail_holding_connection", shell::Json::object());
  EXPECT_FALSE(panic.ok);
  const std::string poisoned = R"(err {"code":"LockPoisoned","message":"poisoned lock: another task failed inside"})";
  EXPECT_EQ(call("get_setting", {{"key", "k"}}), poisoned);
  EXPECT_EQ(call("set_setting", {{"key", "k"}, {"value", 1}}), poisoned);
  EXPECT_EQ(call("delete_setting", {{"key", "k"}}), poisoned);
  EXPECT_EQ(call("list_settings", {{"prefix", "k"}}), poisoned);
  // The demonstration connection has its own lock, so it still accepts writes.
  EXPECT_EQ(call("set_setting", {{"key", "k"}, {"value", 1}, {"isDemo", true}}), "ok null");
}

TEST(SettingsWithoutState, CommandsAreRefusedWhenNoDatabaseOpened) {
  // The harness gets no DbState here, so the refusal is a plain string that names the state and
  // the command.
  CommandHarness harness(settings_commands());
  const shell::CallAnswer answer = harness.call("get_setting", {{"key", "k"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value.dump(), R"("state `DbState` is not managed for command `get_setting`")");
}

}  // namespace
}  // namespace palisor::db
