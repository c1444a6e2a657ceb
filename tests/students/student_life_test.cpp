// The whole life of a student through the dispatcher on both databases: create, read with its
// interventions, the three list filters, a rename that the sessions follow, archive and unarchive
// with the sessions that follow the student's stamp, and import in both forms.
#include <gtest/gtest.h>

#include <string>

#include "student_world.hpp"

namespace palisor::students::testing {
namespace {

class StudentLifeTest : public StudentWorld, public ::testing::WithParamInterface<bool> {};

TEST_P(StudentLifeTest, CreateReadListUpdateArchiveUnarchiveImport) {
  const bool demo = GetParam();
  auto names = [&](const shell::Json& filter) {
    const shell::CallAnswer answer = world_.answer("list_students", filter, demo);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    std::string out;
    for (const auto& s : answer.value) out += s.at("name").get<std::string>() + ",";
    return out;
  };

  EXPECT_EQ(call("create_student", {{"id", "cy"}, {"name", "Cy"}, {"grade", "4"}, {"groupOrder", 2}}, demo), "ok null");
  exec("INSERT INTO interventions (id, student_id, phase, start_date, created_at, updated_at) VALUES "
       "('i2', 'cy', 'treatment', '2024-03-01', 'c', 'u'), ('i1', 'cy', 'baseline', NULL, 'c', 'u')",
       demo);
  const shell::CallAnswer got = world_.answer("get_student", {{"id", "cy"}}, demo);
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_EQ(got.value.at("grade"), "4");
  EXPECT_EQ(got.value.at("groupOrder"), 2);
  EXPECT_EQ(got.value.at("createdAt"), got.value.at("updatedAt"));
  ASSERT_EQ(got.value.at("interventions").size(), 2u);
  EXPECT_EQ(got.value.at("interventions")[0].at("id"), "i1");  // undated first
  EXPECT_EQ(got.value.at("interventions")[1].at("startDate"), "2024-03-01");

  // A rename reaches the student's sessions, not another student's.
  plant_session("a", "cy", "NULL", demo);
  plant_session("own", "cy", "'2020-01-01 00:00:00'", demo);  // archived on its own earlier
  plant_session("other", "s1", "NULL", demo);
  EXPECT_EQ(call("update_student", {{"id", "cy"}, {"updates", {{"name", "Cyrus"}}}}, demo), "ok null");
  EXPECT_EQ(session("a", "student_name", demo), "'Cyrus'");
  EXPECT_EQ(session("own", "student_name", demo), "'Cyrus'");
  EXPECT_EQ(session("other", "student_name", demo), "'old'");

  EXPECT_EQ(call("archive_student", {{"id", "cy"}}, demo), "ok null");
  const std::string stamp = student("cy", "archived_at", demo);
  EXPECT_NE(stamp, "NULL");
  EXPECT_EQ(session("a", "archived_at", demo), stamp);
  EXPECT_EQ(session("own", "archived_at", demo), "'2020-01-01 00:00:00'");
  EXPECT_EQ(session("other", "archived_at", demo), "NULL");
  EXPECT_EQ(names(shell::Json::object()), "Ada,Bo,");
  EXPECT_EQ(names({{"includeArchived", true}}), "Ada,Bo,Cyrus,");
  EXPECT_EQ(names({{"archivedOnly", true}}), "Cyrus,");
  EXPECT_EQ(names({{"archivedOnly", true}, {"includeArchived", true}}), "Cyrus,");

  EXPECT_EQ(call("unarchive_student", {{"id", "cy"}}, demo), "ok null");
  EXPECT_EQ(student("cy", "archived_at", demo), "NULL");
  EXPECT_EQ(session("a", "archived_at", demo), "NULL");
  EXPECT_EQ(session("own", "archived_at", demo), "'2020-01-01 00:00:00'");
  EXPECT_EQ(names(shell::Json::object()), "Ada,Bo,Cyrus,");

  // Import: the object form overwrites the stored student, the array form inserts a new one.
  EXPECT_EQ(call("import_student",
                 {{"student",
                   {{"id", "cy"}, {"name", "Cy again"}, {"createdAt", "c0"}, {"updatedAt", "u0"}, {"age", 9}}}},
                 demo),
            "ok null");
  EXPECT_EQ(student("cy", "grade", demo), "NULL");
  EXPECT_EQ(student("cy", "created_at", demo), "'c0'");
  EXPECT_EQ(session("a", "student_name", demo), "'Cy again'");
  const shell::Json row = {"dee", "Dee", "Hill", nullptr, nullptr, nullptr, "she", nullptr, -3, "c1", "u1",
                           "2024-02-02 00:00:00", {{"k", 1}}, nullptr};
  EXPECT_EQ(call("import_student", {{"student", row}}, demo), "ok null");
  EXPECT_EQ(call("get_student", {{"id", "dee"}}, demo),
            R"(ok {"archivedAt":"2024-02-02 00:00:00","compareWriteUp":null,"createdAt":"c1","fbaWriteUp":{"k":1},)"
            R"("grade":null,"groupId":null,"groupOrder":-3,"id":"dee","interventions":[],"name":"Dee","notes":null,)"
            R"("pronouns":"she","school":"Hill","teacher":null,"updatedAt":"u1"})");

  // The other database saw none of it.
  EXPECT_EQ(call("get_student", {{"id", "cy"}}, !demo), "ok null");
  EXPECT_EQ(call("get_student", {{"id", "dee"}}, !demo), "ok null");
}

INSTANTIATE_TEST_SUITE_P(MainAndDemonstration, StudentLifeTest, ::testing::Bool());

}  // namespace
}  // namespace palisor::students::testing
