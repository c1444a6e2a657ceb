// The IndirectAbcEntry record: the reader's object and exact-length array forms with their
// messages, the writer's eighteen members in field order, the list answer, and the category text.
#include "db/text_answer.hpp"
#include "indirect_abc/category_text.hpp"
#include "indirect_abc/entry_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::indirect_abc {
namespace {

// The ten required members without the outer braces, so that a case can append more. Appending a
// key that is already present replaces its value, which is how the cases below put a wrong type
// into id or behavior.
const std::string kRequired =
    R"("id":"e","sessionId":"x","studentId":"s","incidentDate":"d","setting":"st","antecedentCategories":[],)"
    R"("behavior":"b","consequenceCategories":[],"createdAt":"c","updatedAt":"u")";

// Folds the result into one string, "ok" or the error, so that good and bad inputs fit in the same
// table. The text itself must be valid JSON, because the parse comes before the reader.
std::string read_message(const std::string& text) {
  auto read = deserialize_indirect_abc_entry(Json::parse(text));
  return read ? "ok" : read.error();
}

TEST(IndirectAbcEntryReaderTest, MessagesOfBothForms) {
  // The closing bracket is left off so that the cases can end the array at 18 elements, lengthen
  // it to 19, or cut the last five characters, ",null", to get 17.
  const std::string eighteen =
      R"(["e","x","s",null,"d",null,"st",[],null,"b",null,[],null,null,null,"c","u",null)";
  // Faults have an order. A wrong type is reported before missing keys, so {"severity":2}
  // complains about the integer although id is absent as well. Unknown keys such as notes are
  // ignored, and key names are case-sensitive. A null antecedentCategories is accepted by the
  // reader; turning the value into text is what refuses it. Too many elements give a different
  // message from too few.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `id`"},
      {R"({"ID":"e"})", "missing field `id`"},
      {R"({"id":"e","sessionId":"x","studentId":"s","incidentDate":"d","setting":"st","antecedentCategories":[],)"
       R"("consequenceCategories":[],"createdAt":"c","updatedAt":"u"})",
       "missing field `behavior`"},
      {R"({"id":"e","sessionId":"x","studentId":"s","incidentDate":"d","setting":"st","behavior":"b",)"
       R"("consequenceCategories":[],"createdAt":"c","updatedAt":"u"})",
       "missing field `antecedentCategories`"},
      {"null", "invalid type: null, expected struct IndirectAbcEntry"},
      {"1.5", "invalid type: floating point `1.5`, expected struct IndirectAbcEntry"},
      {R"("e")", "invalid type: string \"e\", expected struct IndirectAbcEntry"},
      {"{" + kRequired + R"(,"id":null})", "invalid type: null, expected a string"},
      // behavior sorts before severity; both wrong, behavior's fault is reported
      {"{" + kRequired + R"(,"behavior":1,"severity":2})", "invalid type: integer `1`, expected a string"},
      {R"({"severity":2})", "invalid type: integer `2`, expected a string"},
      {"{" + kRequired + R"(,"behaviorIds":["a",3]})", "invalid type: integer `3`, expected a string"},
      {"{" + kRequired + R"(,"behaviorIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"{" + kRequired + R"(,"antecedentCategories":null,"notes":5})", "ok"},
      {eighteen + "]", "ok"},
      {R"(["e","x"])", "invalid length 2, expected struct IndirectAbcEntry with 18 elements"},
      {eighteen.substr(0, eighteen.size() - 5) + "]", "invalid length 17, expected struct IndirectAbcEntry with 18 elements"},
      {eighteen + ",null]", "invalid length 19, expected fewer elements in array"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_message(text), message) << text;
}

TEST(IndirectAbcEntryReaderTest, WritesEighteenMembersInFieldOrder) {
  auto minimal = deserialize_indirect_abc_entry(
      Json::parse("{" + kRequired + R"(,"incidentTime":"","flaggedTerms":null,"notes":"x"})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->incident_time, "");
  // An explicit null for an optional member reads the same as leaving it out.
  EXPECT_FALSE(minimal->flagged_terms);
  std::string out;
  serialize_indirect_abc_entry(*minimal, out);
  // The unknown notes member is gone, and each absent optional is written as null, so the text has
  // eighteen members whatever was read.
  EXPECT_EQ(out, R"({"id":"e","sessionId":"x","studentId":"s","caseId":null,"incidentDate":"d","incidentTime":"",)"
                 R"("setting":"st","antecedentCategories":[],"antecedentNote":null,"behavior":"b","severity":null,)"
                 R"("consequenceCategories":[],"consequenceNote":null,"flaggedTerms":null,"behaviorIds":null,)"
                 R"("createdAt":"c","updatedAt":"u","settingNote":null})");

  // The array form, with every optional given. Position alone decides the field, so moving a field
  // in the record changes the meaning of such arrays.
  auto full = deserialize_indirect_abc_entry(Json::parse(
      R"(["e","x","s","case","d","t","st",[{"b":1,"a":2}],"an","b","high",null,"cn",[],[],"c","u","sn"])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->consequence_categories.is_null());  // null is a value here
  // Has to stop the test when the list is absent, because the next line dereferences it. An empty
  // list must stay distinct from no list.
  ASSERT_TRUE(full->behavior_ids);
  EXPECT_TRUE(full->behavior_ids->empty());
  const std::string text = write_json(indirect_abc_entry_to_json(*full));
  EXPECT_EQ(text, R"({"id":"e","sessionId":"x","studentId":"s","caseId":"case","incidentDate":"d","incidentTime":"t",)"
                  R"("setting":"st","antecedentCategories":[{"a":2,"b":1}],"antecedentNote":"an","behavior":"b",)"
                  R"("severity":"high","consequenceCategories":null,"consequenceNote":"cn","flaggedTerms":[],)"
                  R"("behaviorIds":[],"createdAt":"c","updatedAt":"u","settingNote":"sn"})");

  // The list is answered as written text: the entries' objects side by side.
  using Listed = std::expected<std::vector<IndirectAbcEntry>, std::string>;
  // Dereferences the result directly, so it is meant for lists that succeed; the failing list is
  // tested separately below.
  auto listed = [](std::vector<IndirectAbcEntry> entries) {
    return db::json_array(Listed(std::move(entries)), indirect_abc_entry_to_json)->text.joined();
  };
  EXPECT_EQ(listed({}), "[]");
  // The first part comes from the direct serializer and the second from the JSON conversion, so
  // this also checks that both write the same text.
  EXPECT_EQ(listed({*minimal, *full}),
            "[" + out + "," + text + "]");
  // An error in place of the list must come through unchanged, with no text built.
  auto failed = db::json_array(Listed(std::unexpected("database is locked")), indirect_abc_entry_to_json);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "database is locked");
}

// Guards what may be written to the category columns. An array is turned into compact text with
// object keys sorted at every depth, so {"b":1,"a":[]} becomes {"a":[],"b":1}. Null gets its own
// word in the refusal, and every other kind is called "other", even an empty object.
TEST(CategoryTextTest, OnlyArraysAreStored) {
  EXPECT_EQ(json_array_to_text(Json::parse(R"(["a","b"])")), R"(["a","b"])");
  EXPECT_EQ(json_array_to_text(Json::parse(R"([1,{"b":1,"a":[]}])")), R"([1,{"a":[],"b":1}])");
  EXPECT_EQ(json_array_to_text(Json::array()), "[]");
  EXPECT_EQ(json_array_to_text(Json(nullptr)).error(), "expected JSON array, got null");
  for (const char* other : {"{}", R"("a")", "3", "false"}) {
    EXPECT_EQ(json_array_to_text(Json::parse(other)).error(), "expected JSON array, got other") << other;
  }
}

}  // namespace
}  // namespace palisor::indirect_abc
