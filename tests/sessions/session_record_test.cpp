// The Session decoder (object and array forms with the reader's exact messages) and the session's
// JSON object (all 56 members in byte order, the float rules).
#include "sessions/session.hpp"
#include "sessions/session_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace palisor::sessions {
namespace {

// The ten members a session cannot do without; the other 46 are optional. Tests start from this
// object and change one or two members, so each refusal has one known cause.
Json required_only() {
  return {{"id", "s"},           {"studentId", "st"}, {"studentName", "n"}, {"date", "d"},
          {"method", "ABC"},     {"behaviors", Json::array()}, {"data", Json::array()}, {"createdAt", "c"},
          {"updatedAt", "u"},    {"peerEnabled", false}};
}

// Takes the object by value, so a shared base stays unchanged and calls can be nested. An existing
// key is replaced and a new one added.
Json with(Json object, const std::string& key, Json value) {
  object[key] = std::move(value);
  return object;
}

// Keys that are not in the object are passed over.
Json without(Json object, const std::vector<std::string>& keys) {
  for (const auto& key : keys) object.erase(key);
  return object;
}

// An accepted value yields "decoded", so a case that should have been refused shows up as a plain
// text mismatch.
std::string failure(const Json& value) {
  auto decoded = deserialize_session(value);
  return decoded ? std::string("decoded") : decoded.error();
}

TEST(SessionDecoderTest, RefusesWithTheReadersMessages) {
  struct Case {
    Json value;
    std::string message;
  };
  const Json base = required_only();
  // 300.0 is refused for an integer field although it is whole, and 9223372036854775808 is one
  // past the largest i64. Order matters too: a bad duration is reported ahead of a missing id, so
  // present members are read before absent ones are looked for, and of two absent fields date is
  // named before method. An array of 55 nulls fails on its first value, not on its length, so
  // values are decoded as they come.
  const std::vector<Case> cases = {
      {with(base, "peerEnabled", nullptr), "invalid type: null, expected a boolean"},
      {with(base, "duration", 300.0), "invalid type: floating point `300.0`, expected i64"},
      {with(base, "duration", 9223372036854775808ull), "invalid value: integer `9223372036854775808`, expected i64"},
      {with(base, "observationDuration", true), "invalid type: boolean `true`, expected f64"},
      {with(base, "id", 17), "invalid type: integer `17`, expected a string"},
      {with(base, "phase", Json::array()), "invalid type: sequence, expected a string"},
      {with(without(base, {"studentId"}), "student_id", "st"), "missing field `studentId`"},
      {Json::object(), "missing field `id`"},
      {without(base, {"date", "method"}), "missing field `date`"},
      {with(without(base, {"id"}), "duration", true), "invalid type: boolean `true`, expected i64"},
      {with(with(base, "duration", true), "peerEnabled", 3), "invalid type: boolean `true`, expected i64"},
      {Json::array(), "invalid length 0, expected struct Session with 56 elements"},
      {Json(std::vector<Json>(55, nullptr)), "invalid type: null, expected a string"},
      {Json(5), "invalid type: integer `5`, expected struct Session"},
      {Json(nullptr), "invalid type: null, expected struct Session"},
      {Json("session"), "invalid type: string \"session\", expected struct Session"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.value), c.message) << c.value.dump();
  }
}

// The positional form of an object: every field's value in declared order, null where absent.
Json as_array(const Json& object) {
  // Walking kSessionFields ties the positions to the declared order. An absent member still needs
  // its null, or every later value would move one place forward.
  Json array = Json::array();
  for (const SessionField& field : kSessionFields) {
    auto it = object.find(field.key);
    array.push_back(it == object.end() ? Json(nullptr) : *it);
  }
  return array;
}

TEST(SessionDecoderTest, TheArrayFormTakesExactly56ValuesInDeclaredOrder) {
  // Sets an integer, a document and a flag on top of the required members, so that a shifted
  // position would meet a value of the wrong kind.
  Json full = with(with(with(required_only(), "duration", -5), "refinementPending", {{"r", 1}}), "dateOnly", true);
  Json array = as_array(full);
  // The erase(55) below relies on this size, as it throws when the index is out of range.
  ASSERT_EQ(array.size(), 56u);
  auto from_array = deserialize_session(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(session_to_json(*from_array), session_to_json(*deserialize_session(full)));
  EXPECT_EQ(from_array->refinement_pending, Json({{"r", 1}}));

  Json short_array = array;
  // In the array form a missing last value is an error and is not taken as absent, unlike a
  // missing optional key in an object.
  short_array.erase(55);
  EXPECT_EQ(failure(short_array), "invalid length 55, expected struct Session with 56 elements");
  Json long_array = array;
  // A surplus value has its own message, which gives the full length, 57.
  long_array.push_back(1);
  EXPECT_EQ(failure(long_array), "invalid length 57, expected fewer elements in array");
}

TEST(SessionDecoderTest, NullMeansNoneForOptionalFieldsAndStaysNullForDocuments) {
  // The same null has two meanings: behaviors is a required document and keeps it as a JSON null,
  // while logEntries and dateOnly become empty optionals, just like observationDuration, which was
  // not given.
  auto session = deserialize_session(with(with(with(required_only(), "behaviors", nullptr), "logEntries", nullptr),
                                          "dateOnly", nullptr));
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(session->behaviors.is_null());
  EXPECT_FALSE(session->log_entries.has_value());
  EXPECT_FALSE(session->date_only.has_value());
  EXPECT_FALSE(session->observation_duration.has_value());
  // An integer is accepted for a real field and becomes 90.0; the reverse, 300.0 for an integer
  // field, is refused.
  auto whole = deserialize_session(with(required_only(), "observationDuration", 90));
  EXPECT_EQ(whole->observation_duration, 90.0);
}

TEST(SessionDecoderTest, AKeyMetTwiceIsRefused) {
  const Json id = "a";
  const Json other = "b";
  // A JSON object keeps one value per key, so the repeat has to be passed as a member list. The
  // list holds pointers, so id and other must outlive the call. The repeated id is reported even
  // though required fields such as studentId are missing.
  const std::vector<std::pair<std::string_view, const Json*>> members = {{"id", &id}, {"phase", &other}, {"id", &other}};
  auto decoded = deserialize_session_members(members);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "duplicate field `id`");
}

TEST(SessionJsonTest, WritesEveryMemberInByteOrderWithTheFloatRules) {
  Session empty;
  const OrderedJson object = session_to_json(empty);
  ASSERT_EQ(object.size(), 56u);
  EXPECT_EQ(object.begin().key(), "abcEntries");
  EXPECT_EQ((--object.end()).key(), "writeUpUpdatedAt");
  // Of the 56 members 48 are null; the other eight are the seven required texts and the
  // peerEnabled flag.
  int nulls = 0;
  for (const auto& member : object) nulls += member.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 48);  // 46 optional members and the two documents of an empty record
  EXPECT_EQ(object.at("peerEnabled"), false);

  // JSON has no form for these three values, so they are written as null.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Session s;
    s.observation_duration = odd;
    EXPECT_TRUE(session_to_json(s).at("observationDuration").is_null());
  }
  Session s;
  // A whole real keeps its decimal part and is written as 300.0, while the integer duration is
  // written without one. This keeps the two kinds apart in the text.
  s.observation_duration = 300;
  s.duration = -5;
  s.log_entries = Json(nullptr);  // a damaged column reads as a present null
  const OrderedJson written = session_to_json(s);
  EXPECT_EQ(write_json(written.at("observationDuration")), "300.0");
  EXPECT_EQ(write_json(written.at("duration")), "-5");
  EXPECT_TRUE(written.at("logEntries").is_null());
}

}  // namespace
}  // namespace palisor::sessions
