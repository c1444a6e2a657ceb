// The FBA claim commands through the dispatcher on both real databases: set, replace, clear, the
// claims object, exact behaviour names, claims without a student row, and the main database while
// it is unavailable.
#include "fba_claims/commands.hpp"

#include "db/state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_command_world.hpp"

namespace palisor::fba_claims {
namespace {

using palisor::testing::RecordCommandWorld;
using shell::Json;

class FbaClaimCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool demo() const { return GetParam(); }
  std::string call(const std::string& command, Json args) { return world_.call(command, std::move(args), demo()); }
  std::string set(const std::string& student, const std::string& behavior, Json function) {
    Json args = {{"studentId", student}, {"behaviorName", behavior}};
    if (!function.is_discarded()) args["chosenFunction"] = std::move(function);
    return call("set_student_fba_claim", args);
  }
  std::string claims(const std::string& student) { return call("get_student_fba_claims", {{"studentId", student}}); }

  RecordCommandWorld world_{fba_claim_commands()};
};

TEST_P(FbaClaimCommandsTest, ClaimsAreSetReplacedAndClearedPerBehaviour) {
  EXPECT_EQ(claims("s1"), "ok {}");
  EXPECT_EQ(set("s1", "hitting", "escape"), "ok null");
  EXPECT_EQ(set("s1", "hitting", "attention"), "ok null");
  EXPECT_EQ(set("s1", "Hitting", ""), "ok null");  // another name by letter case; an empty function is kept
  EXPECT_EQ(set("s1", "yelling", "tangible"), "ok null");
  EXPECT_EQ(set("s2", "hitting", "sensory"), "ok null");
  EXPECT_EQ(claims("s1"), R"(ok {"Hitting":"","hitting":"attention","yelling":"tangible"})");

  // No function, or null, clears the one claim; clearing what is not there is no failure.
  EXPECT_EQ(set("s1", "yelling", Json(Json::value_t::discarded)), "ok null");
  EXPECT_EQ(set("s1", "Hitting", nullptr), "ok null");
  EXPECT_EQ(set("s1", "running", nullptr), "ok null");
  EXPECT_EQ(claims("s1"), R"(ok {"hitting":"attention"})");
  EXPECT_EQ(claims("s2"), R"(ok {"hitting":"sensory"})");

  // A student id without a student row keeps its claims too.
  EXPECT_EQ(set("ghost", "biting", "escape"), "ok null");
  EXPECT_EQ(claims("ghost"), R"(ok {"biting":"escape"})");

  // The other database has none of them.
  EXPECT_EQ(world_.call("get_student_fba_claims", {{"studentId", "s1"}}, !demo()), "ok {}");
}

TEST_P(FbaClaimCommandsTest, IllFormedArgumentsAndUnreadableRowsChangeNothing) {
  EXPECT_EQ(call("set_student_fba_claim", {{"studentId", "s1"}, {"chosenFunction", "x"}}),
            "err \"invalid args `behaviorName` for command `set_student_fba_claim`: command set_student_fba_claim "
            "missing required key behaviorName\"");
  EXPECT_EQ(call("set_student_fba_claim", {{"studentId", 1}, {"behaviorName", "b"}}).rfind("err \"invalid args `studentId`", 0),
            0u);
  EXPECT_EQ(set("s1", "b", 5).rfind("err \"invalid args `chosenFunction`", 0), 0u);
  EXPECT_EQ(world_.call("get_student_fba_claims", {{"studentId", "s1"}, {"isDemo", "no"}}).rfind("err \"invalid args `isDemo`", 0),
            0u);
  EXPECT_EQ(claims("s1"), "ok {}");

  world_.exec(demo(), "INSERT INTO student_fba_claims VALUES ('s1', 'ok', 'f'), ('s1', 'blob', X'00')");
  EXPECT_EQ(claims("s1"), R"(err "Invalid column type Blob at index: 1, name: chosen_function")");
}

INSTANTIATE_TEST_SUITE_P(MainAndDemo, FbaClaimCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Demo" : "Main"; });

TEST(FbaClaimUnavailableTest, OnlyTheDemoDatabaseWorksWhileTheMainOneIsUnavailable) {
  RecordCommandWorld world{fba_claim_commands()};
  world.dbs().state()->set_unavailability_reason("The records are being restored. Try again shortly.");
  const std::string refused = R"(err "The records are being restored. Try again shortly.")";
  const Json claim = {{"studentId", "s1"}, {"behaviorName", "b"}, {"chosenFunction", "f"}};

  EXPECT_EQ(world.call("set_student_fba_claim", claim), refused);
  EXPECT_EQ(world.call("get_student_fba_claims", {{"studentId", "s1"}, {"isDemo", nullptr}}), refused);
  EXPECT_EQ(world.call("set_student_fba_claim", claim, true), "ok null");
  EXPECT_EQ(world.call("get_student_fba_claims", {{"studentId", "s1"}}, true), R"(ok {"b":"f"})");
  world.dbs().state()->clear_unavailability_reason();
  EXPECT_EQ(world.query(false, "SELECT COUNT(*) FROM student_fba_claims"), "0");
}

}  // namespace
}  // namespace palisor::fba_claims
