// The room commands through the dispatcher on both real databases: the stamped object and its
// stored text, the shallow merge that keeps the row's own id and creation time, the list order,
// rows moved in by the migrations (any JSON kind, text that is not JSON), and the main database
// while it is unavailable.
#include "rooms/commands.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::rooms {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

class RoomCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  shell::CallAnswer answer(const std::string& command, Json args) {
    args["isDemo"] = demo();
    return world_.answer(command, std::move(args), demo());
  }
  std::string call(const std::string& command, Json args) {
    const shell::CallAnswer result = answer(command, std::move(args));
    return (result.ok ? "ok " : "err ") + result.value.dump();
  }
  std::string column(const std::string& column, const std::string& id) {
    return world_.query(demo(), "SELECT " + column + " FROM rooms WHERE id = '" + id + "'");
  }
  // The ids of the listed rooms, in list order.
  std::string listed() {
    const shell::CallAnswer result = answer("list_rooms", Json::object());
    if (!result.ok) return "err " + result.value.dump();
    std::string out;
    for (const auto& room : result.value) out += (out.empty() ? "" : ",") + room.value("id", std::string("?"));
    return out;
  }
  // Puts a row in place as the migrations would, its times in the past.
  void legacy(const std::string& id, const std::string& data, const std::string& when) {
    world_.exec(demo(), "INSERT INTO rooms (id, data, created_at, updated_at) VALUES ('" + id + "', '" + data +
                            "', '" + when + "', '" + when + "')");
  }
  void age(const std::string& id, const std::string& when) {
    world_.exec(demo(), "UPDATE rooms SET updated_at = '" + when + "' WHERE id = '" + id + "'");
  }

  RecordCommandWorld world_{room_commands()};
};

TEST_P(RoomCommandsTest, CreateStampsTheRoomAndStoresItsCompactText) {
  const shell::CallAnswer created = answer("create_room", {{"id", "r1"}, {"data", Json::object()}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : created.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "id", "updatedAt"}));
  const std::string stamp = created.value["createdAt"];
  EXPECT_EQ(stamp.size(), 24u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(created.value["updatedAt"], stamp);
  EXPECT_EQ(column("created_at || '|' || updated_at", "r1"), stamp + "|" + stamp);
  EXPECT_EQ(column("data", "r1"), R"({"createdAt":")" + stamp + R"(","id":"r1","updatedAt":")" + stamp + R"("})");
  EXPECT_EQ(call("get_room", {{"id", "r1"}}), "ok " + created.value.dump());

  // The room's own id and times are replaced; other keys are kept, members sorted, no spaces.
  const shell::CallAnswer second = answer(
      "create_room", {{"id", ""}, {"data", Json::parse(R"({"z":{"b":1,"a":[1, 2]},"id":"x","createdAt":"old",
                                                          "updatedAt":"old","name":"Gym"})")}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["id"], "");
  EXPECT_NE(second.value["createdAt"], "old");
  EXPECT_EQ(second.value["updatedAt"], second.value["createdAt"]);
  const std::string now = second.value["createdAt"];
  EXPECT_EQ(column("data", ""),
            R"({"createdAt":")" + now + R"(","id":"","name":"Gym","updatedAt":")" + now + R"(","z":{"a":[1,2],"b":1}})");

  // Only the other database stays empty.
  EXPECT_EQ(world_.call("list_rooms", {{"isDemo", !demo()}}, !demo()), "ok []");
}

TEST_P(RoomCommandsTest, CreateRefusalsWriteNothing) {
  for (const Json& data : {Json::array(), Json("room"), Json(3), Json(true), Json(nullptr)}) {
    EXPECT_EQ(call("create_room", {{"id", "r"}, {"data", data}}), R"(err "data must be a JSON object")") << data.dump();
  }
  EXPECT_EQ(world_.call("create_room", {{"id", "r"}, {"isDemo", demo()}}),
            R"(err "invalid args `data` for command `create_room`: command create_room missing required key data")");
  EXPECT_EQ(world_.call("create_room", {{"id", "r"}, {"data", Json::object()}}).rfind("err \"invalid args `isDemo`", 0),
            0u);
  EXPECT_EQ(listed(), "");

  ASSERT_EQ(call("create_room", {{"id", "r"}, {"data", {{"n", 1}}}}).rfind("ok ", 0), 0u);
  const std::string stored = column("data || created_at", "r");
  EXPECT_EQ(call("create_room", {{"id", "r"}, {"data", {{"n", 2}}}}), R"(err "UNIQUE constraint failed: rooms.id")");
  EXPECT_EQ(column("data || created_at", "r"), stored);
}

TEST_P(RoomCommandsTest, UpdatesMergeShallowlyAndKeepTheRowsIdAndCreationTime) {
  ASSERT_TRUE(answer("create_room", {{"id", "r"}, {"data", {{"a", 1}, {"nest", {{"x", 1}, {"y", 2}}}}}}).ok);
  ASSERT_TRUE(answer("create_room", {{"id", "s"}, {"data", Json::object()}}).ok);
  age("r", "2001-01-01T00:00:00.000Z");
  age("s", "2002-01-01T00:00:00.000Z");
  const std::string created = column("created_at", "r");
  EXPECT_EQ(listed(), "s,r");

  // An empty update renews only the update time and moves the room first.
  EXPECT_EQ(call("update_room", {{"id", "r"}, {"updates", Json::object()}}), "ok null");
  EXPECT_EQ(listed(), "r,s");
  Json room = answer("get_room", {{"id", "r"}}).value;
  EXPECT_EQ(room["updatedAt"], column("updated_at", "r"));
  EXPECT_NE(room["updatedAt"], created);
  EXPECT_EQ(room["a"], 1);

  // null stays as a member, a nested object replaces the stored one whole, and the room's own
  // keys in `updates` change nothing of its identity.
  EXPECT_EQ(call("update_room", {{"id", "r"},
                                 {"updates", {{"a", nullptr},
                                              {"nest", {{"z", 3}}},
                                              {"id", "other"},
                                              {"createdAt", "then"},
                                              {"updatedAt", "never"}}}}),
            "ok null");
  room = answer("get_room", {{"id", "r"}}).value;
  EXPECT_TRUE(room.contains("a"));
  EXPECT_TRUE(room["a"].is_null());
  EXPECT_EQ(room["nest"], Json({{"z", 3}}));
  EXPECT_EQ(room["id"], "r");
  EXPECT_EQ(room["createdAt"], created);
  EXPECT_EQ(room["updatedAt"], column("updated_at", "r"));
  EXPECT_EQ(column("created_at || '|' || id", "r"), created + "|r");
  EXPECT_EQ(call("get_room", {{"id", "other"}}), "ok null");

  // An id with no room writes nothing and creates nothing.
  EXPECT_EQ(call("update_room", {{"id", "none"}, {"updates", {{"a", 1}}}}), "ok null");
  EXPECT_EQ(call("get_room", {{"id", "none"}}), "ok null");
  EXPECT_EQ(call("delete_room", {{"id", "none"}}), "ok null");
  for (const Json& updates : {Json::array(), Json("x"), Json(nullptr)}) {
    EXPECT_EQ(call("update_room", {{"id", "r"}, {"updates", updates}}), R"(err "updates must be a JSON object")");
  }
  EXPECT_EQ(listed(), "r,s");
}

TEST_P(RoomCommandsTest, RowsMovedInByTheMigrationsReadAsTheyAre) {
  // A spaced object without the room's own keys, an array, and text that is no JSON at all.
  legacy("old", R"({ "name" : "Library", "b": [1, 2] })", "2003-05-01T10:00:00.000Z");
  legacy("arr", "[1,2]", "2003-04-01T10:00:00.000Z");
  EXPECT_EQ(call("get_room", {{"id", "old"}}), R"(ok {"b":[1,2],"name":"Library"})");
  EXPECT_EQ(call("get_room", {{"id", "arr"}}), "ok [1,2]");
  EXPECT_EQ(call("list_rooms", Json::object()), R"(ok [{"b":[1,2],"name":"Library"},[1,2]])");
  EXPECT_EQ(call("update_room", {{"id", "arr"}, {"updates", {{"a", 1}}}}),
            R"(err "stored room data is not a JSON object")");
  EXPECT_EQ(column("data", "arr"), "[1,2]");

  legacy("bad", "{not json", "2003-03-01T10:00:00.000Z");
  const std::string failed = call("get_room", {{"id", "bad"}});
  EXPECT_EQ(failed.rfind("err \"", 0), 0u) << failed;
  EXPECT_NE(failed.find("line 1"), std::string::npos) << failed;
  EXPECT_EQ(call("list_rooms", Json::object()), failed);  // no partial list
  EXPECT_EQ(call("update_room", {{"id", "bad"}, {"updates", Json::object()}}), failed);
  EXPECT_EQ(call("delete_room", {{"id", "bad"}}), "ok null");
  EXPECT_EQ(call("delete_room", {{"id", "arr"}}), "ok null");

  // An update gives the old room its row's id and creation time and compact text.
  EXPECT_EQ(call("update_room", {{"id", "old"}, {"updates", {{"seats", 12}}}}), "ok null");
  const Json room = answer("get_room", {{"id", "old"}}).value;
  EXPECT_EQ(room["id"], "old");
  EXPECT_EQ(room["createdAt"], "2003-05-01T10:00:00.000Z");
  EXPECT_EQ(room["seats"], 12);
  EXPECT_EQ(column("data", "old"),
            R"({"b":[1,2],"createdAt":"2003-05-01T10:00:00.000Z","id":"old","name":"Library","seats":12,"updatedAt":")" +
                room["updatedAt"].get<std::string>() + R"("})");
  EXPECT_EQ(listed(), "old");

  // A moved-in room with its own numeric creation time and id keeps both through two edits, even
  // when the updates name them.
  legacy("num", R"({"id":"num-1","createdAt":1046512800000,"name":"Lab"})", "2003-03-01T10:00:00.000Z");
  EXPECT_EQ(call("update_room", {{"id", "num"}, {"updates", {{"seats", 3}, {"createdAt", "now"}}}}), "ok null");
  EXPECT_EQ(call("update_room", {{"id", "num"}, {"updates", {{"seats", 4}, {"id", "x"}}}}), "ok null");
  const Json kept = answer("get_room", {{"id", "num"}}).value;
  EXPECT_EQ(kept["createdAt"], 1046512800000);
  EXPECT_EQ(kept["id"], "num-1");
  EXPECT_EQ(kept["seats"], 4);
}

INSTANTIATE_TEST_SUITE_P(MainAndDemo, RoomCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

TEST(RoomUnavailableTest, TheMainDatabaseRefusesFirstEvenForMalformedArguments) {
  RecordCommandWorld world{room_commands()};
  world.dbs().state()->set_unavailability_reason("The records are being restored. Try again shortly.");
  const std::string refused = R"(err "The records are being restored. Try again shortly.")";

  EXPECT_EQ(world.call("create_room", {{"id", "r"}, {"data", 5}, {"isDemo", false}}), refused);
  EXPECT_EQ(world.call("update_room", {{"id", "r"}, {"updates", 5}, {"isDemo", false}}), refused);
  EXPECT_EQ(world.call("get_room", {{"id", "r"}, {"isDemo", false}}), refused);
  EXPECT_EQ(world.call("list_rooms", {{"isDemo", false}}), refused);
  EXPECT_EQ(world.call("delete_room", {{"id", "r"}, {"isDemo", false}}), refused);

  EXPECT_EQ(world.call("create_room", {{"id", "r"}, {"data", {{"n", 1}}}, {"isDemo", true}}).rfind("ok {", 0), 0u);
  EXPECT_EQ(world.call("update_room", {{"id", "r"}, {"updates", {{"n", 2}}}, {"isDemo", true}}), "ok null");
  const shell::CallAnswer listed = world.answer("list_rooms", {{"isDemo", true}});
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value[0]["n"], 2);
  EXPECT_EQ(world.call("delete_room", {{"id", "r"}, {"isDemo", true}}), "ok null");
}

}  // namespace
}  // namespace palisor::rooms
