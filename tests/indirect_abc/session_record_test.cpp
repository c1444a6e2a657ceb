// The session record and its behaviour catalogue: the reader's exact messages (object and array
// forms, catalogue entries in both forms) and the writer's keys, order and nulls.
#include "indirect_abc/session_record.hpp"

#include "indirect_abc/behavior_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::indirect_abc {
namespace {

// The seven members the tests treat as required. Most cases start from a copy of this and change
// one thing, so the message they get can be traced to that change.
Json required_only() {
  return Json{{"id", "a1"},         {"studentId", "s1"},  {"authorName", "Kim"}, {"authorRole", "teacher"},
              {"sourceForm", "qabf"}, {"enteredBy", "me"}, {"enteredAt", "2025-01-02T03:04:05Z"}};
}

// The seventeen values in declared order, all given.
Json full_array() {
  // Position decides the meaning here: index 0 is the id, index 2 the case id and index 16 the
  // round status. The catalogue entry is itself in array form, and the snapshot's keys are given
  // as b, a so that the written order can be told apart from the given one.
  return Json::array({"a1", "s1", "c1", "Kim", "teacher", "qabf", "doc", "2025-01-01", "2025-01-31", "me",
                      "2025-02-01", "t", "st", "ga", Json::array({Json::array({"b1", "Hit", nullptr})}),
                      Json{{"b", 1}, {"a", 2}}, "round-1"});
}

// Folds both outcomes into one text. A value that should be refused but is accepted yields "read",
// which then shows up in the failed comparison.
std::string message_of(Json value) {
  auto read = read_indirect_abc_session(std::move(value));
  return read ? "read" : read.error();
}

TEST(IndirectAbcSessionRecordTest, ReaderMessagesForEachFault) {
  struct Case {
    // Only labels the case in failure output; it takes no part in the comparison.
    const char* what;
    Json value;
    std::string message;
  };
  Json no_role = required_only();
  no_role.erase("authorRole");
  Json no_name_in_catalog = required_only();
  no_name_in_catalog["behaviors"] = Json::array({Json{{"id", "b1"}, {"definition", "d"}}});
  Json short_entry = required_only();
  short_entry["behaviors"] = Json::array({Json::array({"b1", "Hit"})});
  Json long_entry = required_only();
  long_entry["behaviors"] = Json::array({Json::array({"b1", "Hit", nullptr, "x"})});
  Json catalog_object = required_only();
  catalog_object["behaviors"] = Json{{"id", "b1"}};
  Json entry_string = required_only();
  entry_string["behaviors"] = Json::array({"b1"});
  Json case_number = required_only();
  case_number["caseId"] = 5;
  Json id_null = required_only();
  id_null["id"] = nullptr;
  // A wrongly typed member is met before the required keys are checked.
  Json typed_and_missing = no_role;
  // Built on no_role, so this value has two faults: authorRole is missing and sourceForm is a
  // boolean. The expected message names the boolean.
  typed_and_missing["sourceForm"] = true;
  Json short_array = full_array();
  // Index 16 is the last of the seventeen values, so the sixteen left are all well typed and the
  // length is the only fault.
  short_array.erase(16);
  Json long_array = full_array();
  long_array.push_back(nullptr);
  // Has two faults, sixteen elements and a number in first place. The expected message is about
  // the number, which shows that elements are read in order and a bad one is reported before the
  // short length.
  Json short_array_bad_early = short_array;
  short_array_bad_early[0] = 1;

  // The length messages differ by direction. Too few elements names the struct and the number it
  // needs, while too many says only "expected fewer elements in array". The same holds for the
  // session (16 and 18 against 17) and for a catalogue entry (2 and 4 against 3).
  const std::vector<Case> cases = {
      {"empty object", Json::object(), "missing field `id`"},
      {"missing required", no_role, "missing field `authorRole`"},
      {"entry without name", no_name_in_catalog, "missing field `name`"},
      {"entry array of 2", short_entry, "invalid length 2, expected struct BehaviorCatalogEntry with 3 elements"},
      {"entry array of 4", long_entry, "invalid length 4, expected fewer elements in array"},
      {"catalogue not an array", catalog_object, "invalid type: map, expected a sequence"},
      {"entry a string", entry_string, "invalid type: string \"b1\", expected struct BehaviorCatalogEntry"},
      {"caseId a number", case_number, "invalid type: integer `5`, expected a string"},
      {"id null", id_null, "invalid type: null, expected a string"},
      {"type before missing", typed_and_missing, "invalid type: boolean `true`, expected a string"},
      {"array of 16", short_array, "invalid length 16, expected struct IndirectAbcSession with 17 elements"},
      {"array of 18", long_array, "invalid length 18, expected fewer elements in array"},
      {"array with a bad first value", short_array_bad_early, "invalid type: integer `1`, expected a string"},
      {"a string", Json("x"), "invalid type: string \"x\", expected struct IndirectAbcSession"},
      {"null", Json(nullptr), "invalid type: null, expected struct IndirectAbcSession"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.value), c.message) << c.what;
}

TEST(IndirectAbcSessionRecordTest, RequiredOnlyWritesAllSeventeenKeysInOrder) {
  Json value = required_only();
  // Neither this key nor "ID" is a member of the record. Both must be dropped without an error,
  // and since names match by exact letter case, "ID" must not replace the id "a1".
  value["notAField"] = Json{{"deep", 1}};
  value["ID"] = "ignored";
  auto session = read_indirect_abc_session(std::move(value));
  ASSERT_TRUE(session) << session.error();
  // Comparing the whole text checks the key order and the explicit nulls at once; looking up
  // single keys would miss a changed order or an extra key.
  EXPECT_EQ(write_json(indirect_abc_session_to_json(*session)),
            "{\"id\":\"a1\",\"studentId\":\"s1\",\"caseId\":null,\"authorName\":\"Kim\",\"authorRole\":\"teacher\","
            "\"sourceForm\":\"qabf\",\"sourceDocument\":null,\"dateRangeStart\":null,\"dateRangeEnd\":null,"
            "\"enteredBy\":\"me\",\"enteredAt\":\"2025-01-02T03:04:05Z\",\"summaryTriggers\":null,"
            "\"summaryStops\":null,\"summaryGetAvoid\":null,\"behaviors\":null,\"formSnapshot\":null,"
            "\"roundStatus\":null}");
}

TEST(IndirectAbcSessionRecordTest, ArrayFormReadsLikeTheObjectForm) {
  auto from_array = read_indirect_abc_session(full_array());
  ASSERT_TRUE(from_array) << from_array.error();
  const OrderedJson written = indirect_abc_session_to_json(*from_array);
  EXPECT_EQ(written["caseId"], "c1");
  EXPECT_EQ(written["roundStatus"], "round-1");
  // The entry went in as an array of three and comes out as an object with named keys, its null
  // definition written rather than left out.
  EXPECT_EQ(write_json(written["behaviors"]), "[{\"id\":\"b1\",\"name\":\"Hit\",\"definition\":null}]");
  // The snapshot was given with b before a, and its keys come out sorted.
  EXPECT_EQ(write_json(written["formSnapshot"]), "{\"a\":2,\"b\":1}");

  // Reading the written object back gives the same record.
  auto again = read_indirect_abc_session(Json::parse(write_json(written)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(write_json(indirect_abc_session_to_json(*again)), write_json(written));
}

TEST(IndirectAbcSessionRecordTest, EmptyCatalogueStaysEmptyAndNullsAreAbsent) {
  Json value = required_only();
  // An empty array and a null must stay distinct: the empty catalogue is present with no entries,
  // whereas the null members below read as absent.
  value["behaviors"] = Json::array();
  value["formSnapshot"] = nullptr;
  value["caseId"] = nullptr;
  auto session = read_indirect_abc_session(std::move(value));
  ASSERT_TRUE(session) << session.error();
  // Must be fatal, because the following lines dereference the optional.
  ASSERT_TRUE(session->behaviors.has_value());
  EXPECT_TRUE(session->behaviors->empty());
  EXPECT_FALSE(session->form_snapshot.has_value());
  EXPECT_FALSE(session->case_id.has_value());
  EXPECT_EQ(write_behavior_catalog(*session->behaviors), "[]");
}

TEST(BehaviorCatalogTest, EntriesKeepOrderAndLoseUnknownKeys) {
  // Mixes both entry forms in one catalogue. "b2" is placed before "b1", so the expected output
  // would fail if entries were sorted by id, and "extra" must not be written back.
  auto catalog = read_behavior_catalog(Json::array(
      {Json{{"id", "b2"}, {"name", "Kick"}, {"extra", 1}}, Json::array({"b1", "Hit", "with force"})}));
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(write_behavior_catalog(*catalog),
            "[{\"id\":\"b2\",\"name\":\"Kick\",\"definition\":null},"
            "{\"id\":\"b1\",\"name\":\"Hit\",\"definition\":\"with force\"}]");
}

}  // namespace
}  // namespace palisor::indirect_abc
