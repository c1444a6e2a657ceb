// The group commands through the dispatcher on both real databases: the record and its key order,
// the default order at the end (gaps, ties, the largest 64-bit order), the update key table with
// its refusals, deletion with students, and the main database while it is unavailable.
#include "groups/commands.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::groups {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// The largest order that can be stored; no default can follow it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Runs each case once per database. The helpers pass the parameter both as the isDemo argument and
// as the world's own database choice, so commands and direct SQL look at the same place.
class GroupCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  // The arguments are taken by value, so adding isDemo does not change the caller's object.
  std::string call(const std::string& command, Json args) {
    args["isDemo"] = demo();
    return world_.call(command, std::move(args), demo());
  }
  // A null order is left out of the arguments, so create("n2", nullptr) sends exactly what
  // create("n2") sends.
  std::string create(const std::string& id, Json order = Json()) {
    Json args = {{"id", id}, {"name", "G " + id}};
    if (!order.is_null()) args["order"] = order;
    return call("create_group", args);
  }
  // The first argument is pasted into the SELECT, so it may be a whole SQL expression, such as
  // name || '|' || sort_order, as well as a column name. An SQL null comes back as "<null>".
  std::string column(const std::string& column, const std::string& id) {
    return world_.query(demo(), "SELECT " + column + " FROM groups WHERE id = '" + id + "'");
  }
  // "id:order" of every listed group, in list order.
  std::string listed() {
    // The order is dumped as JSON, so a cleared one shows as "g:null" instead of failing a
    // conversion to a number.
    const shell::CallAnswer answer = world_.answer("list_groups", {{"isDemo", demo()}}, demo());
    if (!answer.ok) return "err " + answer.value.dump();
    std::string out;
    for (const auto& group : answer.value) {
      out += (out.empty() ? "" : ",") + group["id"].get<std::string>() + ":" + group["order"].dump();
    }
    return out;
  }
  // Backdates the row to a fixed time. The stamps count whole seconds, so an update made right
  // after the creation could otherwise carry the same stamp and go unnoticed.
  void age(const std::string& id) {
    world_.exec(demo(), "UPDATE groups SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + id + "'");
  }

  RecordCommandWorld world_{group_commands()};
};

TEST_P(GroupCommandsTest, CreatedGroupsReadBackWithTheirFiveKeysInByteOrder) {
  EXPECT_EQ(listed(), "");
  EXPECT_EQ(create("a"), "ok null");
  EXPECT_EQ(create("b", 7), "ok null");

  const shell::CallAnswer answer = world_.answer("get_group", {{"id", "a"}, {"isDemo", demo()}}, demo());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  std::vector<std::string> keys;
  // Keys are gathered in the order the answer yields them, so the comparison checks their order as
  // well as their names.
  for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "id", "name", "order", "updatedAt"}));
  EXPECT_EQ(answer.value["name"], "G a");
  EXPECT_EQ(answer.value["order"], 0);  // the first default order
  // Both stamps agree because nothing has updated the group since its creation.
  EXPECT_EQ(answer.value["createdAt"], answer.value["updatedAt"]);
  EXPECT_EQ(answer.value["createdAt"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS

  EXPECT_EQ(listed(), "a:0,b:7");
  EXPECT_EQ(call("get_group", {{"id", "nope"}}), "ok null");
  // The other database keeps its own groups.
  EXPECT_EQ(world_.call("list_groups", {{"isDemo", !demo()}}, !demo()), "ok []");
}

TEST_P(GroupCommandsTest, DefaultOrderFollowsTheHighestStoredOrder) {
  // The first default is 0 and each later one is the highest stored order plus one, hence 0, 1, 2.
  for (const char* id : {"g0", "g1", "g2"}) ASSERT_EQ(create(id), "ok null");
  EXPECT_EQ(listed(), "g0:0,g1:1,g2:2");

  // A deleted highest order leaves its number free again; a deleted lowest one leaves a gap.
  ASSERT_EQ(call("delete_group", {{"id", "g2"}}), "ok null");
  // g0:0 and g1:1 remain, so the highest is 1 and n1 takes 2, the number g2 had.
  ASSERT_EQ(create("n1"), "ok null");
  EXPECT_EQ(column("sort_order", "n1"), "2");
  // With g0 gone, g1:1 and n1:2 remain. The next default is 2 + 1 = 3; the free 0 is not filled,
  // because only the highest order counts.
  ASSERT_EQ(call("delete_group", {{"id", "g0"}}), "ok null");
  ASSERT_EQ(create("n2", nullptr), "ok null");  // null counts as no order
  EXPECT_EQ(column("sort_order", "n2"), "3");

  // An explicit order may repeat another's; both are listed.
  ASSERT_EQ(create("twin", 1), "ok null");
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM groups WHERE sort_order = 1"), "2");
  // Only the absence of an error is checked, which leaves the order between the two tied groups
  // open.
  EXPECT_EQ(listed().find("err"), std::string::npos);

  // Negative and extreme explicit orders are stored as given.
  ASSERT_EQ(create("low", std::numeric_limits<std::int64_t>::min()), "ok null");
  // Lists run upwards by order, so the smallest 64-bit number must come first.
  EXPECT_EQ(listed().rfind("low:-9223372036854775808,", 0), 0u);
}

TEST_P(GroupCommandsTest, NoDefaultOrderAfterTheLargestOrderAndNothingIsStored) {
  ASSERT_EQ(create("top", kMax), "ok null");
  // The highest order plus one would not fit in 64 bits, so the creation is refused instead of
  // wrapping round to a negative order.
  EXPECT_EQ(create("next"),
            "err \"Cannot create the group without an order: the highest group order is already the largest "
            "possible number. Give the group an order of its own. Nothing was changed.\"");
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM groups"), "1");
  // With an order of its own the group is created, and every group still reads.
  EXPECT_EQ(create("next", 5), "ok null");
  EXPECT_EQ(listed(), "next:5,top:9223372036854775807");
}

TEST_P(GroupCommandsTest, TheCommandLayerRefusesIllFormedArguments) {
  // Only the start of the message is compared, so the argument and command names are fixed here
  // but the reason after them is not.
  EXPECT_EQ(create("x", 1.5).rfind("err \"invalid args `order` for command `create_group`", 0), 0u);
  EXPECT_EQ(create("x", "3").rfind("err \"invalid args `order` for command `create_group`", 0), 0u);
  // Goes to the world directly, because the fixture's call() would add the isDemo key that has to
  // be missing here.
  EXPECT_EQ(world_.call("create_group", {{"id", "x"}, {"name", "n"}}),
            R"(err "invalid args `isDemo` for command `create_group`: command create_group missing required key isDemo")");
  EXPECT_EQ(world_.call("list_groups", Json::object()).rfind("err \"invalid args `isDemo`", 0), 0u);
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM groups"), "0");

  ASSERT_EQ(create("x"), "ok null");
  // A repeated id is stopped by the table's unique constraint, and its message is passed on as it
  // stands. The first group keeps its name.
  EXPECT_EQ(call("create_group", {{"id", "x"}, {"name", "other"}}), R"(err "UNIQUE constraint failed: groups.id")");
  EXPECT_EQ(column("name", "x"), "G x");
}

TEST_P(GroupCommandsTest, UpdatesSetNameAndOrderWithTheLastOrderKeyWinning) {
  ASSERT_EQ(create("g", 4), "ok null");
  age("g");
  // "sortOrder" writes the same column as "order" and "sort_order"; all three are accepted
  // spellings.
  EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", {{"sortOrder", 3}, {"name", "New"}}}}), "ok null");
  EXPECT_EQ(column("name || '|' || sort_order", "g"), "New|3");
  EXPECT_NE(column("updated_at", "g"), "2000-01-01 00:00:00");

  // "sort_order" sorts after "order" and "sortOrder", so its value is the one stored.
  EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", {{"order", 1}, {"sort_order", 2}, {"sortOrder", 9}}}}),
            "ok null");
  // In byte order the keys run order, sortOrder, sort_order, since 'O' comes before '_'. The
  // values 1, 9 and 2 are met in that order and the last one, 2, stays, wherever the caller wrote
  // it.
  EXPECT_EQ(column("sort_order", "g"), "2");

  // A number as the name is stored as its text.
  EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", {{"name", 42}}}}), "ok null");
  // typeof shows that the column holds text; comparing the value alone would not tell the text 42
  // from the number.
  EXPECT_EQ(column("typeof(name) || ':' || name", "g"), "text:42");
  EXPECT_EQ(world_.answer("get_group", {{"id", "g"}, {"isDemo", demo()}}, demo()).value["name"], "42");

  // A cleared order reads back as null and lists first.
  ASSERT_EQ(create("h", 0), "ok null");
  // For an order key null is a real value that clears the column, unlike a key that is absent,
  // which leaves it alone.
  EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", {{"order", nullptr}}}}), "ok null");
  EXPECT_EQ(column("sort_order", "g"), "<null>");
  EXPECT_EQ(listed(), "g:null,h:0");

  // An id with no group creates nothing.
  EXPECT_EQ(call("update_group", {{"id", "ghost"}, {"updates", {{"name", "X"}}}}), "ok null");
  // Only g and h exist, so an update never inserts.
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM groups"), "2");
}

TEST_P(GroupCommandsTest, UpdatesThatChangeNothingOrAreRefusedWriteNothing) {
  ASSERT_EQ(create("g", 4), "ok null");
  // The old stamp lets the later comparisons catch an update that rewrites only updated_at.
  age("g");
  const std::string before = "G g|4|2000-01-01 00:00:00";
  const std::string row = "name || '|' || sort_order || '|' || updated_at";

  // An empty object, unknown keys, and names that are a boolean, an array or a fraction are all
  // passed over with "ok null". The id and updatedAt keys count as unknown here, so an update can
  // neither rename a row's id nor set its stamp.
  for (const Json& updates : {Json::object(), Json{{"color", "red"}, {"id", "z"}, {"updatedAt", "x"}},
                              Json{{"name", true}}, Json{{"name", Json::array()}}, Json{{"name", 2.5}}}) {
    EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", updates}}), "ok null") << updates.dump();
  }
  EXPECT_EQ(column(row, "g"), before);

  // Every order key takes only a 64-bit integer or null; anything else refuses the whole update.
  const std::vector<std::pair<Json, std::string>> refused = {
      {"3", "string \\\"3\\\""},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {true, "boolean `true`"},
      {Json::array({1}), "sequence"},
      {Json::object(), "map"},
      {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
  };
  // Seven bad values under three spellings make 21 refusals. The type decides, not the value: 2.0
  // is refused although it is whole, and 18446744073709551615 is an integer but lies above the
  // signed 64-bit range.
  for (const char* key : {"order", "sortOrder", "sort_order"}) {
    for (const auto& [value, described] : refused) {
      // A valid name goes along with each bad order. It must not be stored either, which the row
      // comparison after the loops confirms.
      EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", {{key, value}, {"name", "changed"}}}}),
                "err \"Cannot update the group: " + std::string(key) + " must be a whole number or null, got " +
                    described + ". Nothing was changed.\"")
          << key << " " << value.dump();
    }
  }
  EXPECT_EQ(column(row, "g"), before);

  // Unlike the ignored name types, a null name does reach the database, whose NOT NULL constraint
  // refuses it.
  EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", {{"name", nullptr}}}}),
            R"(err "NOT NULL constraint failed: groups.name")");
  // Anything but an object is an error, whereas an empty object is a valid update that does
  // nothing.
  for (const Json& updates : {Json::array({1}), Json("name"), Json(nullptr)}) {
    EXPECT_EQ(call("update_group", {{"id", "g"}, {"updates", updates}}), R"(err "updates must be a JSON object")")
        << updates.dump();
  }
  EXPECT_EQ(column(row, "g"), before);
}

TEST_P(GroupCommandsTest, DeletingAGroupKeepsItsStudentsWithTheirPlace) {
  ASSERT_EQ(create("g"), "ok null");
  // The student is placed in the group by SQL, as no student command is registered in this world.
  world_.exec(demo(), "UPDATE students SET group_id = 'g', group_order = 5 WHERE id = 's1'");
  EXPECT_EQ(call("delete_group", {{"id", "g"}}), "ok null");
  // Deleting an id that is already gone still succeeds.
  EXPECT_EQ(call("delete_group", {{"id", "g"}}), "ok null");
  // The student's group_id becomes null, shown as '-', while group_order keeps its 5.
  EXPECT_EQ(world_.query(demo(), "SELECT COALESCE(group_id, '-') || '|' || group_order FROM students WHERE id = 's1'"),
            "-|5");
  EXPECT_EQ(listed(), "");
}

TEST_P(GroupCommandsTest, AStoredOrderThatIsNoIntegerFailsTheReadsNamingTheColumn) {
  ASSERT_EQ(create("g"), "ok null");
  // Written by SQL because the commands accept no fractional order. SQLite keeps 2.5 as a real
  // even in an integer column, since it cannot convert it without loss.
  world_.exec(demo(), "INSERT INTO groups (id, name, sort_order) VALUES ('odd', 'Odd', 2.5)");
  // One unreadable row fails the whole list rather than being skipped; reading the sound group by
  // its id still works.
  EXPECT_EQ(listed(), R"(err "Invalid column type Real at index: 2, name: sort_order")");
  EXPECT_EQ(call("get_group", {{"id", "odd"}}), R"(err "Invalid column type Real at index: 2, name: sort_order")");
  EXPECT_EQ(call("get_group", {{"id", "g"}}).rfind("ok {", 0), 0u);
}

// Names the two runs Main and Demo instead of by number.
INSTANTIATE_TEST_SUITE_P(MainAndDemo, GroupCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

TEST(GroupUnavailableTest, TheDemoDatabaseWorksWhileTheMainOneIsUnavailable) {
  RecordCommandWorld world{group_commands()};
  world.dbs().state()->set_unavailability_reason("The records are being restored. Try again shortly.");
  const std::string refused = R"(err "The records are being restored. Try again shortly.")";
  const Json main = {{"isDemo", false}};
  // Takes the arguments by value and returns them with isDemo set. The calls in this test leave
  // the world's own database argument at its default, so isDemo alone separates the refused calls
  // from the working ones.
  auto with = [](Json args, bool is_demo) {
    args["isDemo"] = is_demo;
    return args;
  };

  EXPECT_EQ(world.call("create_group", with({{"id", "g"}, {"name", "n"}}, false)), refused);
  EXPECT_EQ(world.call("get_group", with({{"id", "g"}}, false)), refused);
  EXPECT_EQ(world.call("list_groups", main), refused);
  EXPECT_EQ(world.call("update_group", with({{"id", "g"}, {"updates", {{"name", "m"}}}}, false)), refused);
  EXPECT_EQ(world.call("delete_group", with({{"id", "g"}}, false)), refused);
  // The shape of `updates` is checked before the database is chosen.
  EXPECT_EQ(world.call("update_group", with({{"id", "g"}, {"updates", 7}}, false)),
            R"(err "updates must be a JSON object")");

  EXPECT_EQ(world.call("create_group", with({{"id", "g"}, {"name", "n"}}, true)), "ok null");
  EXPECT_EQ(world.call("update_group", with({{"id", "g"}, {"updates", {{"name", "m"}}}}, true)), "ok null");
  const shell::CallAnswer listed = world.answer("list_groups", {{"isDemo", true}});
  ASSERT_TRUE(listed.ok);
  // The changed name shows that the update was really stored in the demonstration database, not
  // just answered with "ok null".
  EXPECT_EQ(listed.value[0]["name"], "m");
  EXPECT_EQ(world.call("delete_group", with({{"id", "g"}}, true)), "ok null");
}

}  // namespace
}  // namespace palisor::groups
