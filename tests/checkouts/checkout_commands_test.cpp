// The checkout commands through the dispatcher on both real databases: the record's keys and
// defaults, the stored manifest, the status change with its digest, session and review rules,
// the review stamp by session, and the two list orders.
#include "checkouts/commands.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "record_command_world.hpp"

namespace palisor::checkouts {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

// Runs the checkout commands against the main and the demo database in turn, chosen by the bool
// parameter, and compares each answer as text: "ok " or "err " followed by the JSON value. Tests
// make rows with create(), change them with status() and read them back with get() or tokens().
// They use SQL through world_ where the stored text itself matters or a state is planted directly.
// Every test has its own fixture and so its own world_, which is why the token t1 can be used
// again. Rows refer to students, so s1 and s2 must already exist there.
class CheckoutCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  // Sends an empty object as the manifest because the command refuses a missing one. The student
  // must exist, or the answer is a foreign key error.
  std::string create(const std::string& token, const std::string& student = "s1") {
    return call("create_checked_out_observation",
                {{"token", token}, {"studentId", student}, {"label", "L"}, {"manifest", Json::object()}});
  }
  // A token without a row also answers ok, with null, so this check catches only refused commands;
  // callers see a missing row as a null value.
  Json get(const std::string& token) {
    const shell::CallAnswer answer = world_.answer("get_checked_out_observation", {{"token", token}}, demo());
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return Json(answer.value);
  }
  // Keys in extra are merged over the two fixed ones, so a test can leave a key out or send it as
  // an explicit null.
  std::string status(const std::string& token, const std::string& value, Json extra = Json::object()) {
    Json args = {{"token", token}, {"status", value}};
    args.update(extra);
    return call("update_checked_out_status", std::move(args));
  }
  // Joins the tokens in the order of the answer, so "new,old" checks both content and order. An
  // empty list gives "", and a refusal gives text starting with "err ", so the two can't be
  // confused.
  std::string tokens(const std::string& command, Json args = Json::object()) {
    const shell::CallAnswer answer = world_.answer(command, std::move(args), demo());
    if (!answer.ok) return "err " + answer.value.dump();
    std::string out;
    for (const auto& row : answer.value) out += (out.empty() ? "" : ",") + row["token"].get<std::string>();
    return out;
  }
  // Moves the row's status time (and review stamp) into the past, so a later change shows.
  void age(const std::string& token) {
    // The CASE keeps a null review stamp null; without it, ageing an unreviewed row would mark it
    // as reviewed.
    world_.exec(demo(), "UPDATE checked_out_observations SET status_changed_at = '2000-01-01 00:00:00', "
                        "reviewed_at = CASE WHEN reviewed_at IS NULL THEN NULL ELSE '2000-01-01 00:00:00' END "
                        "WHERE token = '" + token + "'");
  }

  RecordCommandWorld world_{checkout_commands()};
};

TEST_P(CheckoutCommandsTest, ANewCheckoutReadsBackWithItsDefaultsAndSortedManifest) {
  EXPECT_EQ(call("create_checked_out_observation",
                 {{"token", "t1"}, {"studentId", "s1"}, {"label", "Morning"},
                  {"manifest", Json::parse(R"({"b":{"y":1,"x":[2,1]},"a":"z"})")}}),
            "ok null");
  // Object keys are sorted at every level, so b before a is stored as a before b, while the array
  // [2,1] keeps its order.
  EXPECT_EQ(world_.query(demo(), "SELECT manifest FROM checked_out_observations"), R"({"a":"z","b":{"x":[2,1],"y":1}})");

  const shell::CallAnswer answer = world_.answer("get_checked_out_observation", {{"token", "t1"}}, demo());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
  // Compares a vector, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "studentId", "label", "manifest", "checkedOutAt", "status",
                                            "statusChangedAt", "returnedManifestSha", "reviewedAt",
                                            "returnedSessionId", "issuedPacketSha"}));
  const Json& row = answer.value;
  EXPECT_EQ(row["studentId"], "s1");
  EXPECT_EQ(row["label"], "Morning");
  EXPECT_EQ(row["manifest"].dump(), R"({"a":"z","b":{"x":[2,1],"y":1}})");
  EXPECT_EQ(row["status"], "checked-out");
  // Nothing has changed the status yet, so both times start out equal.
  EXPECT_EQ(row["checkedOutAt"], row["statusChangedAt"]);
  for (const char* key : {"returnedManifestSha", "reviewedAt", "returnedSessionId", "issuedPacketSha"}) {
    EXPECT_TRUE(row[key].is_null()) << key;
  }

  // A null manifest is stored as the text null; a packet digest is kept.
  EXPECT_EQ(call("create_checked_out_observation", {{"token", "t2"}, {"studentId", "s2"}, {"label", "L"},
                                                    {"manifest", nullptr}, {"issuedPacketSha", "abc"}}),
            "ok null");
  EXPECT_EQ(get("t2")["issuedPacketSha"], "abc");
  // A manifest that does not parse also reads as null, so this shows what a caller gets, not what
  // text is stored.
  EXPECT_TRUE(get("t2")["manifest"].is_null());
  EXPECT_EQ(call("get_checked_out_observation", {{"token", "none"}}), "ok null");
  // The row exists only in the database it was created in; the same token in the other one finds
  // nothing.
  EXPECT_EQ(world_.call("get_checked_out_observation", {{"token", "t1"}}, !demo()), "ok null");
}

TEST_P(CheckoutCommandsTest, CreationRefusalsLeaveTheFirstRowAlone) {
  ASSERT_EQ(create("t1"), "ok null");
  // Student s2 exists, so the repeated token is the only thing that can be refused.
  EXPECT_EQ(call("create_checked_out_observation",
                 {{"token", "t1"}, {"studentId", "s2"}, {"label", "other"}, {"manifest", 1}}),
            R"(err "UNIQUE constraint failed: checked_out_observations.token")");
  EXPECT_EQ(create("t2", "ghost"), R"(err "FOREIGN KEY constraint failed")");
  // Leaving the manifest out is refused, although an explicit null is accepted.
  EXPECT_EQ(call("create_checked_out_observation", {{"token", "t3"}, {"studentId", "s1"}, {"label", "L"}}),
            "err \"invalid args `manifest` for command `create_checked_out_observation`: command "
            "create_checked_out_observation missing required key manifest\"");
  // The three columns are joined without a separator, t1 + s1 + L, and a second row would add a
  // comma and its own text.
  EXPECT_EQ(world_.query(demo(), "SELECT group_concat(token || student_id || label) FROM checked_out_observations"),
            "t1s1L");
}

TEST_P(CheckoutCommandsTest, AStoredManifestThatDoesNotParseReadsAsNull) {
  ASSERT_EQ(create("t1"), "ok null");
  world_.exec(demo(), "UPDATE checked_out_observations SET manifest = '{broken' WHERE token = 't1'");
  EXPECT_TRUE(get("t1")["manifest"].is_null());
  // One unreadable manifest must not make the whole list fail.
  EXPECT_EQ(tokens("list_all_checked_out_observations"), "t1");
}

TEST_P(CheckoutCommandsTest, StatusChangesKeepOrReplaceTheDigestAndSession) {
  ASSERT_EQ(create("t1"), "ok null");
  age("t1");
  EXPECT_EQ(status("t1", "returned", {{"returnedManifestSha", "sha-1"}, {"returnedSessionId", "sess-1"}}), "ok null");
  Json row = get("t1");
  EXPECT_EQ(row["status"], "returned");
  EXPECT_NE(row["statusChangedAt"], "2000-01-01 00:00:00");
  EXPECT_EQ(row["returnedManifestSha"], "sha-1");
  EXPECT_EQ(row["returnedSessionId"], "sess-1");

  // Absent values keep the stored ones; the same status again only moves the time.
  age("t1");
  EXPECT_EQ(status("t1", "returned"), "ok null");
  row = get("t1");
  EXPECT_EQ(row["returnedManifestSha"], "sha-1");
  EXPECT_EQ(row["returnedSessionId"], "sess-1");
  EXPECT_NE(row["statusChangedAt"], "2000-01-01 00:00:00");
  // An explicit null session counts as absent: sess-1 stays, while sha-2 replaces sha-1 in the
  // same call.
  EXPECT_EQ(status("t1", "lost", {{"returnedManifestSha", "sha-2"}, {"returnedSessionId", nullptr}}), "ok null");
  row = get("t1");
  EXPECT_EQ(row["status"], "lost");
  EXPECT_EQ(row["returnedManifestSha"], "sha-2");
  EXPECT_EQ(row["returnedSessionId"], "sess-1");
}

TEST_P(CheckoutCommandsTest, AReturnAsASessionIsUnreadUntilMarkedReviewedBySession) {
  ASSERT_EQ(create("t1"), "ok null");
  ASSERT_EQ(create("t2"), "ok null");
  EXPECT_EQ(status("t1", "returned", {{"returnedSessionId", "sess-1"}}), "ok null");
  EXPECT_EQ(status("t2", "returned", {{"returnedSessionId", "sess-2"}}), "ok null");
  EXPECT_TRUE(get("t1")["reviewedAt"].is_null());

  EXPECT_EQ(call("mark_checkout_reviewed_by_session", {{"sessionId", "sess-1"}}), "ok null");
  EXPECT_TRUE(get("t1")["reviewedAt"].is_string());
  EXPECT_TRUE(get("t2")["reviewedAt"].is_null());
  // A session that matches no row is not an error.
  EXPECT_EQ(call("mark_checkout_reviewed_by_session", {{"sessionId", "nobody"}}), "ok null");

  // An earlier stamp is overwritten.
  age("t1");
  EXPECT_EQ(call("mark_checkout_reviewed_by_session", {{"sessionId", "sess-1"}}), "ok null");
  EXPECT_NE(get("t1")["reviewedAt"], "2000-01-01 00:00:00");

  // A change without a session keeps the stamp; one that names a session clears it.
  EXPECT_EQ(status("t1", "revoked"), "ok null");
  EXPECT_TRUE(get("t1")["reviewedAt"].is_string());
  EXPECT_EQ(status("t1", "returned", {{"returnedSessionId", "sess-3"}}), "ok null");
  EXPECT_TRUE(get("t1")["reviewedAt"].is_null());
}

TEST_P(CheckoutCommandsTest, StatusRefusalsAndTokensWithoutARow) {
  ASSERT_EQ(create("t1"), "ok null");
  // The status is matched with its case, and the refused value is repeated in the message.
  EXPECT_EQ(status("t1", "Returned"), R"(err "invalid checkout status: Returned")");
  EXPECT_EQ(status("t1", ""), R"(err "invalid checkout status: ")");
  EXPECT_EQ(get("t1")["status"], "checked-out");

  // Only a return that names a session needs the row to exist. Without the session, or with
  // another status, an unknown token is accepted and changes nothing.
  EXPECT_EQ(status("ghost", "returned", {{"returnedSessionId", "sess-1"}}), R"(err "Query returned no rows")");
  EXPECT_EQ(status("ghost", "returned"), "ok null");
  EXPECT_EQ(status("ghost", "revoked", {{"returnedSessionId", "sess-1"}}), "ok null");
  EXPECT_EQ(world_.query(demo(), "SELECT COUNT(*) FROM checked_out_observations"), "1");
}

TEST_P(CheckoutCommandsTest, ListsComeNewestFirst) {
  world_.exec(demo(),
              "INSERT INTO checked_out_observations (token, student_id, label, manifest, checked_out_at, status, "
              "status_changed_at) VALUES "
              "('old', 's1', 'L', '{}', '2025-01-01 00:00:00', 'returned', '2025-03-01 00:00:00'),"
              "('new', 's1', 'L', '{}', '2025-02-01 00:00:00', 'checked-out', '2025-02-01 00:00:00'),"
              "('other', 's2', 'L', '{}', '2025-01-15 00:00:00', 'lost', '2025-04-01 00:00:00');");
  // Ordered by checkout time: new is from February, old from January.
  EXPECT_EQ(tokens("list_checked_out_for_student", {{"studentId", "s1"}}), "new,old");
  EXPECT_EQ(tokens("list_checked_out_for_student", {{"studentId", "nobody"}}), "");
  // Ordered by the time of the last status change instead: other in April, old in March, new in
  // February. The row checked out last therefore comes last.
  EXPECT_EQ(tokens("list_all_checked_out_observations"), "other,old,new");
  EXPECT_EQ(world_.call("list_all_checked_out_observations", Json::object(), !demo()), "ok []");
}

// The names follow demo(): false runs as Main, true as Demo.
INSTANTIATE_TEST_SUITE_P(MainAndDemo, CheckoutCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

TEST(CheckoutUnavailableTest, TheStatusIsCheckedFirstAndTheDemoDatabaseStillWorks) {
  RecordCommandWorld world{checkout_commands()};
  world.dbs().state()->set_unavailability_reason("Restoring.");
  // The main database is unavailable here, yet the bad status is what gets reported, so it is
  // checked before the database is asked for.
  EXPECT_EQ(world.call("update_checked_out_status", {{"token", "t"}, {"status", "Returned"}}),
            R"(err "invalid checkout status: Returned")");
  // The order matters for the demo runs: the create comes first so that the status change has a
  // row to work on, which the final query relies on.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"create_checked_out_observation", {{"token", "t"}, {"studentId", "s1"}, {"label", "L"}, {"manifest", 1}}},
           {"update_checked_out_status", {{"token", "t"}, {"status", "lost"}}},
           {"get_checked_out_observation", {{"token", "t"}}},
           {"list_checked_out_for_student", {{"studentId", "s1"}}},
           {"mark_checkout_reviewed_by_session", {{"sessionId", "x"}}},
           {"list_all_checked_out_observations", Json::object()}}) {
    EXPECT_EQ(world.call(command, args), R"(err "Restoring.")") << command;
    // rfind with position 0 tests for a prefix, since the values after "ok " differ between
    // commands.
    EXPECT_EQ(world.call(command, args, true).rfind("ok ", 0), 0u) << command;
  }
  // The number 1 given as manifest is stored as its JSON text, and the status is lost because the
  // update ran after the create.
  EXPECT_EQ(world.query(true, "SELECT status || '|' || label || '|' || manifest FROM checked_out_observations"),
            "lost|L|1");
}

}  // namespace
}  // namespace palisor::checkouts
