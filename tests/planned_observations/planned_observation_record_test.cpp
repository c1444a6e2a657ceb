// The PlannedObservation record: the JSON reader's forms and messages, and the writer's eighteen
// keys with null for every absent optional field.
#include "planned_observations/planned_observation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::planned_observations {
namespace {

// Checks planned_observation_from_json and planned_observation_to_json against each other and
// against fixed texts. full_object supplies a valid object with all eighteen keys filled;
// read_with changes one member of it and reduces the read to "ok" or the error text, which the
// table of refusals compares. The array test takes its values from the same object, so both input
// forms must yield the same record. The writer test starts instead from a record with just id and
// status set and pins the exact output.
Json full_object() {
  return Json::parse(R"({
    "id": "p1", "studentId": "s1", "studentName": "Ada", "method": "ABC", "activity": "maths",
    "targetMinutes": 30, "timeOfDay": "09:00", "timeEnd": "09:30", "daysOfWeek": "[\"Mon\"]",
    "scheduledDate": "2025-03-04", "rationale": "why", "sortOrder": -2, "status": "planned",
    "completedSessionId": "sess", "calendarEventId": "cal", "deadlineDate": "2025-04-01",
    "createdAt": "2025-01-01 00:00:00", "updatedAt": "2025-01-02 00:00:00"})");
}

// The reader's message for the full object with one member replaced (or removed, for a
// discarded value), or "ok".
std::string read_with(const std::string& key, const Json& value) {
  Json object = full_object();
  if (value.is_discarded()) {
    object.erase(key);
  } else {
    object[key] = value;
  }
  auto read = planned_observation_from_json(object);
  return read ? "ok" : read.error();
}

TEST(PlannedObservationReaderTest, ReadsTheObjectFormByExactKey) {
  Json object = full_object();
  // Unknown keys do not fail the read. "SortOrder" differs from the real key by case alone and
  // holds a string, so a reader that ignored case could not return the -2 expected below.
  object["extra"] = Json::array({1, 2});
  object["SortOrder"] = "ignored";
  auto plan = planned_observation_from_json(object);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->id, "p1");
  EXPECT_EQ(plan->target_minutes, 30);
  EXPECT_EQ(plan->sort_order, -2);
  EXPECT_EQ(plan->deadline_date, "2025-04-01");
  EXPECT_EQ(plan->updated_at, "2025-01-02 00:00:00");
  // Written back, the same object (the two extra keys left out).
  object.erase("extra");
  object.erase("SortOrder");
  // daysOfWeek is a string that contains JSON text, so the round trip also shows that it comes
  // back as that string and not as an array.
  EXPECT_EQ(planned_observation_to_json(*plan), object);
}

TEST(PlannedObservationReaderTest, RefusesWrongKindsAndMissingKeysWithTheReadersMessages) {
  // A discarded value stands for "remove the key", because nullptr is already needed for a JSON
  // null. The two differ for required fields: sortOrder absent is a missing field, sortOrder null
  // is a wrong kind.
  const Json absent(Json::value_t::discarded);
  struct Case {
    const char* key;
    Json value;
    std::string expected;
  };
  // The last two rows lie one step outside the i64 range. 9223372036854775808 is 2^63, which still
  // fits an unsigned 64-bit integer, so the message speaks of an integer with an invalid value.
  // -9223372036854775809 fits no 64-bit integer, is parsed as a double, and is refused as a
  // floating point.
  const Case cases[] = {
      {"activity", absent, "ok"},
      {"activity", nullptr, "ok"},
      {"targetMinutes", nullptr, "ok"},
      {"sortOrder", absent, "missing field `sortOrder`"},
      {"createdAt", absent, "missing field `createdAt`"},
      {"status", nullptr, "invalid type: null, expected a string"},
      {"method", 4, "invalid type: integer `4`, expected a string"},
      {"targetMinutes", 30.5, "invalid type: floating point `30.5`, expected i64"},
      {"targetMinutes", "30", "invalid type: string \"30\", expected i64"},
      {"sortOrder", nullptr, "invalid type: null, expected i64"},
      {"sortOrder", Json::parse("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {"sortOrder", Json::parse("-9223372036854775809"), "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_with(c.key, c.value), c.expected) << c.key << " = " << c.value.dump();
  }
  // With every key missing, the error names a single field, id.
  EXPECT_EQ(planned_observation_from_json(Json::object()).error(), "missing field `id`");
}

TEST(PlannedObservationReaderTest, ReadsTheArrayFormOfEighteenValuesOnly) {
  Json array = Json::array();
  // The array form is read by position, so this list's order matters. Looping over the object
  // itself would give the keys in alphabetical order and put the values in the wrong places.
  for (const char* key : {"id", "studentId", "studentName", "method", "activity", "targetMinutes", "timeOfDay",
                          "timeEnd", "daysOfWeek", "scheduledDate", "rationale", "sortOrder", "status",
                          "completedSessionId", "calendarEventId", "deadlineDate", "createdAt", "updatedAt"}) {
    array.push_back(full_object()[key]);
  }
  auto plan = planned_observation_from_json(array);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(planned_observation_to_json(*plan), full_object());

  Json nulled = array;
  nulled[4] = nullptr;  // activity may be null
  EXPECT_TRUE(planned_observation_from_json(nulled));
  // Index 4 is still null here and was accepted just above, so the error can come only from index
  // 12, counted from zero.
  nulled[12] = nullptr;  // status may not
  EXPECT_EQ(planned_observation_from_json(nulled).error(), "invalid type: null, expected a string");

  EXPECT_EQ(planned_observation_from_json(Json::array({"a", "b", "c"})).error(),
            "invalid length 3, expected struct PlannedObservation with 18 elements");
  // The first eighteen values are valid, so the extra one alone causes the refusal.
  Json longer = array;
  longer.push_back(1);
  EXPECT_EQ(planned_observation_from_json(longer).error(), "invalid length 19, expected fewer elements in array");
  EXPECT_EQ(planned_observation_from_json(Json("p1")).error(),
            "invalid type: string \"p1\", expected struct PlannedObservation");
  EXPECT_EQ(planned_observation_from_json(Json(nullptr)).error(), "invalid type: null, expected struct PlannedObservation");
}

TEST(PlannedObservationWriterTest, WritesAllEighteenKeysWithNullForAbsentValues) {
  PlannedObservation plan;
  plan.id = "p";
  plan.status = "planned";
  const Json written = planned_observation_to_json(plan);
  EXPECT_EQ(written.size(), 18u);
  // The keys come out in alphabetical order, not in the order of the array form. Fields left unset
  // show their defaults: empty strings, 0 for sortOrder, null for the optional ones.
  EXPECT_EQ(written.dump(),
            R"({"activity":null,"calendarEventId":null,"completedSessionId":null,"createdAt":"","daysOfWeek":null,)"
            R"("deadlineDate":null,"id":"p","method":"","rationale":null,"scheduledDate":null,"sortOrder":0,)"
            R"("status":"planned","studentId":"","studentName":"","targetMinutes":null,"timeEnd":null,)"
            R"("timeOfDay":null,"updatedAt":""})");
}

}  // namespace
}  // namespace palisor::planned_observations
