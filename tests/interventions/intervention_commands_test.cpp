// The intervention commands through the dispatcher on both real databases: the record's keys and
// their order, the list order, the update key table and its bound values, the refusals, and the
// demonstration database while the main one is unavailable.
#include "interventions/commands.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::interventions {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// Runs each test once per database, with the bool choosing the demonstration one. Every test gets
// a fresh world, which is why ids such as "i1" can be used again. The tests rely on students "s1"
// and "s2" being there already.
class InterventionCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  // Takes any SQL expression over the row, not just a column name; callers pass concatenations and
  // typeof. In SQLite, joining with a NULL gives NULL, so callers wrap columns that may be empty
  // in COALESCE.
  std::string column(const std::string& column, const std::string& id) {
    return world_.query(demo(), "SELECT " + column + " FROM interventions WHERE id = '" + id + "'");
  }
  // The ids the student's list answers, in its order.
  std::string listed_ids(const std::string& student) {
    const shell::CallAnswer answer =
        world_.answer("list_interventions_for_student", {{"studentId", student}}, demo());
    // A refusal becomes text starting with "err ", so it cannot be mistaken for an empty list,
    // which gives "".
    if (!answer.ok) return "err " + answer.value.dump();
    std::string ids;
    for (const auto& record : answer.value) ids += (ids.empty() ? "" : ",") + record["id"].get<std::string>();
    return ids;
  }
  // Sets updated_at of the row to a past time, so a later change of it shows.
  void age(const std::string& id) {
    // Stored times have a resolution of one second. Without a time far in the past, an update
    // within the second of creation would leave the same text and look like no change.
    world_.exec(demo(), "UPDATE interventions SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + id + "'");
  }

  RecordCommandWorld world_{intervention_commands()};
};

TEST_P(InterventionCommandsTest, CreatedRecordsListWithAllNineKeysInOrder) {
  EXPECT_EQ(call("create_intervention", {{"id", "i1"},
                                         {"studentId", "s1"},
                                         {"phase", "baseline"},
                                         {"startDate", "2025-01-02"},
                                         {"endDate", "2025-02-01"},
                                         {"notes", "n"},
                                         {"context", "c"}}),
            "ok null");
  // Leaves startDate, endDate and context out and gives notes as null. The list must answer null
  // for all four, so an absent argument and a null one end up alike.
  EXPECT_EQ(call("create_intervention", {{"id", "i2"}, {"studentId", "s1"}, {"phase", "B"}, {"notes", nullptr}}),
            "ok null");

  const shell::CallAnswer answer = world_.answer("list_interventions_for_student", {{"studentId", "s1"}}, demo());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Fatal, because elements 0 and 1 are read below.
  ASSERT_EQ(answer.value.size(), 2u);
  // The one without a start date comes first; its four optional values are null members.
  const auto& bare = answer.value[0];
  std::vector<std::string> keys;
  // Collects the keys in the order the answer holds them, so the comparison fails on a changed
  // order as well as on a missing or extra key.
  for (const auto& [key, value] : bare.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "studentId", "phase", "startDate", "endDate", "notes", "context",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(bare["id"], "i2");
  for (const char* key : {"startDate", "endDate", "notes", "context"}) EXPECT_TRUE(bare[key].is_null()) << key;
  // A new row carries the same time in both columns.
  EXPECT_EQ(bare["createdAt"], bare["updatedAt"]);
  EXPECT_EQ(bare["createdAt"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS

  const auto& full = answer.value[1];
  EXPECT_EQ(full["studentId"], "s1");
  EXPECT_EQ(full["phase"], "baseline");
  EXPECT_EQ(full["startDate"], "2025-01-02");
  EXPECT_EQ(full["endDate"], "2025-02-01");
  EXPECT_EQ(full["notes"], "n");
  EXPECT_EQ(full["context"], "c");

  // Only the other database stays empty.
  EXPECT_EQ(world_.call("list_interventions_for_student", {{"studentId", "s1"}}, !demo()), "ok []");
  EXPECT_EQ(call("list_interventions_for_student", {{"studentId", "nobody"}}), "ok []");
}

TEST_P(InterventionCommandsTest, ListOrdersByStartDateTextWithNullFirst) {
  // Rows go in out of date order, so insertion order cannot pass for sorted order. "other" has the
  // earliest date but belongs to "s2"; it would appear in the list of "s1" if the student were not
  // filtered on.
  for (auto [id, start] : std::vector<std::pair<std::string, Json>>{
           {"late", "2025-03-01"}, {"none", nullptr}, {"early", "2024-12-31"}, {"other", "2000-01-01"}}) {
    const std::string student = id == "other" ? "s2" : "s1";
    ASSERT_EQ(call("create_intervention", {{"id", id}, {"studentId", student}, {"phase", "p"}, {"startDate", start}}),
              "ok null");
  }
  // The null start comes first, then "2024-12-31" before "2025-03-01". Comparing as text gives
  // calendar order here because the dates are written year first with fixed width.
  EXPECT_EQ(listed_ids("s1"), "none,early,late");
  EXPECT_EQ(listed_ids("s2"), "other");
}

TEST_P(InterventionCommandsTest, UpdatesSetTheKnownColumnsWithTheirBoundValues) {
  ASSERT_EQ(call("create_intervention", {{"id", "i1"}, {"studentId", "s1"}, {"phase", "A"}, {"notes", "old"}}),
            "ok null");
  age("i1");

  // Two members bind in key order: notes first, then phase, then the id.
  EXPECT_EQ(call("update_intervention", {{"id", "i1"}, {"updates", {{"phase", "B"}, {"notes", "N"}}}}), "ok null");
  // Values bound to the wrong columns would show as "N|B".
  EXPECT_EQ(column("phase || '|' || notes", "i1"), "B|N");
  EXPECT_NE(column("updated_at", "i1"), "2000-01-01 00:00:00");

  // A number, an object and null: the number's and the object's compact JSON text, NULL.
  EXPECT_EQ(call("update_intervention",
                 {{"id", "i1"}, {"updates", {{"notes", 5}, {"context", Json::parse(R"({"b":[1,2.5],"a":true})")},
                                             {"endDate", nullptr}}}}),
            "ok null");
  // typeof shows that the number 5 was stored as the text "5" and not as an integer.
  EXPECT_EQ(column("typeof(notes) || ':' || notes", "i1"), "text:5");
  // The object was parsed with b before a, yet its stored text has the keys sorted and no spaces.
  EXPECT_EQ(column("context", "i1"), R"({"a":true,"b":[1,2.5]})");
  // "<null>" is how the query helper shows an SQL NULL, so this tells a real NULL from the text
  // "null".
  EXPECT_EQ(column("end_date", "i1"), "<null>");
  EXPECT_EQ(call("update_intervention", {{"id", "i1"}, {"updates", {{"notes", nullptr}}}}), "ok null");
  EXPECT_EQ(column("notes", "i1"), "<null>");

  // An id with no row changes nothing and is no failure.
  EXPECT_EQ(call("update_intervention", {{"id", "nope"}, {"updates", {{"phase", "X"}}}}), "ok null");
}

TEST_P(InterventionCommandsTest, UpdatesThatChangeNothingLeaveTheRowAndItsTimeAlone) {
  ASSERT_EQ(call("create_intervention", {{"id", "i1"}, {"studentId", "s1"}, {"phase", "A"}}), "ok null");
  age("i1");

  // With no members there is nothing to set, and the aged updated_at must survive too: the time
  // may change only along with a known column.
  EXPECT_EQ(call("update_intervention", {{"id", "i1"}, {"updates", Json::object()}}), "ok null");
  // Keys outside the five, one of them a known name in another letter case.
  EXPECT_EQ(call("update_intervention",
                 {{"id", "i1"}, {"updates", {{"startdate", "2025"}, {"studentId", "s2"}, {"updatedAt", "x"}}}}),
            "ok null");
  // "startdate" does not match startDate, so start_date is still NULL and shows as "-". The
  // studentId and updatedAt members are ignored as well, which leaves "s1" and the aged time in
  // place.
  EXPECT_EQ(column("student_id || '|' || COALESCE(start_date, '-') || '|' || updated_at", "i1"),
            "s1|-|2000-01-01 00:00:00");

  // A null phase breaks the NOT NULL constraint: nothing changes, updated_at included.
  EXPECT_EQ(call("update_intervention", {{"id", "i1"}, {"updates", {{"phase", nullptr}, {"notes", "x"}}}}),
            R"(err "NOT NULL constraint failed: interventions.phase")");
  // The notes value was acceptable by itself, but it must fail together with the null phase. "A|-"
  // shows that no part of the update was kept.
  EXPECT_EQ(column("phase || '|' || COALESCE(notes, '-') || '|' || updated_at", "i1"), "A|-|2000-01-01 00:00:00");

  // An array, a string and a null all get the same refusal, so a null is not treated as an empty
  // set of updates.
  for (const Json& updates : {Json::array({1}), Json("phase"), Json(nullptr)}) {
    EXPECT_EQ(call("update_intervention", {{"id", "i1"}, {"updates", updates}}),
              R"(err "updates must be a JSON object")")
        << updates.dump();
  }
}

TEST_P(InterventionCommandsTest, EngineRefusalsLeaveTheTableAsItWas) {
  ASSERT_EQ(call("create_intervention", {{"id", "i1"}, {"studentId", "s1"}, {"phase", "A"}}), "ok null");
  // The student "s2" exists, so the repeated id is the only fault; the next call uses a new id
  // with an unknown student, which leaves the foreign key as its only fault.
  EXPECT_EQ(call("create_intervention", {{"id", "i1"}, {"studentId", "s2"}, {"phase", "B"}}),
            R"(err "UNIQUE constraint failed: interventions.id")");
  EXPECT_EQ(call("create_intervention", {{"id", "i2"}, {"studentId", "ghost"}, {"phase", "B"}}),
            R"(err "FOREIGN KEY constraint failed")");
  // "s1A" is the first row's student and phase, so the refused create with the same id did not
  // overwrite it.
  EXPECT_EQ(column("student_id || phase", "i1"), "s1A");
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM interventions"), "1");

  // A missing or mistyped argument is refused before the body runs.
  EXPECT_EQ(call("create_intervention", {{"id", "i3"}, {"studentId", "s1"}}),
            R"(err "invalid args `phase` for command `create_intervention`: command create_intervention missing required key phase")");
  // Checks only the start of the message, enough to tell that phase was the rejected argument
  // without fixing the wording that follows.
  EXPECT_EQ(call("create_intervention", {{"id", "i3"}, {"studentId", "s1"}, {"phase", 3}}).rfind("err \"invalid args `phase`", 0),
            0u);
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM interventions"), "1");
}

TEST_P(InterventionCommandsTest, DeleteRemovesTheRowAndAcceptsUnknownIds) {
  ASSERT_EQ(call("create_intervention", {{"id", "i1"}, {"studentId", "s1"}, {"phase", "A"}}), "ok null");
  ASSERT_EQ(call("create_intervention", {{"id", "i2"}, {"studentId", "s1"}, {"phase", "B"}}), "ok null");
  EXPECT_EQ(call("delete_intervention", {{"id", "i1"}}), "ok null");
  // The row is already gone at this second call, and the answer is the same as for the first.
  EXPECT_EQ(call("delete_intervention", {{"id", "i1"}}), "ok null");
  EXPECT_EQ(listed_ids("s1"), "i2");
  // Deleting the student takes its interventions along.
  world_.exec(demo(), "DELETE FROM students WHERE id = 's1'");
  // The student was removed with plain SQL and not through a command, so the database itself must
  // have removed "i2". The empty text also shows that listing for a missing student is no error.
  EXPECT_EQ(listed_ids("s1"), "");
}

// Turns the bool into a readable test name suffix, so a failure tells which database it came from.
INSTANTIATE_TEST_SUITE_P(MainAndDemo, InterventionCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

// Not parameterized, since one world has to show both behaviours side by side: refusals from the
// main database and normal work in the demonstration one.
TEST(InterventionUnavailableTest, TheDemoDatabaseWorksWhileTheMainOneIsUnavailable) {
  RecordCommandWorld world{intervention_commands()};
  // Set before the first call, so that each of the four commands meets the unavailable main
  // database.
  world.dbs().state()->set_unavailability_reason("The records are being restored. Try again shortly.");
  const std::string refused = R"(err "The records are being restored. Try again shortly.")";

  EXPECT_EQ(world.call("create_intervention", {{"id", "i1"}, {"studentId", "s1"}, {"phase", "A"}}), refused);
  // The updates value 7 is not an object and would be refused for that on a working database.
  // Getting the unavailability text instead shows that the availability check comes first.
  EXPECT_EQ(world.call("update_intervention", {{"id", "i1"}, {"updates", 7}}), refused);
  EXPECT_EQ(world.call("delete_intervention", {{"id", "i1"}}), refused);
  EXPECT_EQ(world.call("list_interventions_for_student", {{"studentId", "s1"}}), refused);

  // The final true selects the demonstration database; the calls above leave it out and reach the
  // main one. From here the row is created, updated, listed and deleted while the reason is still
  // set.
  EXPECT_EQ(world.call("create_intervention", {{"id", "i1"}, {"studentId", "s1"}, {"phase", "A"}}, true), "ok null");
  EXPECT_EQ(world.call("update_intervention", {{"id", "i1"}, {"updates", {{"phase", "B"}}}}, true), "ok null");
  const shell::CallAnswer listed = world.answer("list_interventions_for_student", {{"studentId", "s1"}}, true);
  // Fatal, because the next line indexes into the answer as a list of records.
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value[0]["phase"], "B");
  EXPECT_EQ(world.call("delete_intervention", {{"id", "i1"}}, true), "ok null");
  EXPECT_EQ(world.call("list_interventions_for_student", {{"studentId", "s1"}}, true), "ok []");
}

}  // namespace
}  // namespace palisor::interventions
