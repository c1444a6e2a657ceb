// Temporary sibling names taken apart, and whether their writer is gone: a name claimed by a
// writer of this process, one released, one of a process that still runs and one of a process
// that has ended.
#include "core/temp_siblings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ended_process.hpp"

namespace palisor {
namespace {

TEST(TempSiblingName, TakesApartOnlyTheExactPattern) {
  struct Case {
    std::string name;
    bool parses;
    std::string target;
    long pid;
    std::uint64_t counter;
  };
  const std::vector<Case> cases = {
      {"backup.db.4120.0.tmp", true, "backup.db", 4120, 0},
      {".interview_a-1.wav.77.12.tmp", true, ".interview_a-1.wav", 77, 12},
      {"a.b.c.1.2.tmp", true, "a.b.c", 1, 2},
      {"backup.db.4120.0.tmp-journal", false, "", 0, 0},
      {"backup.db.4120.tmp", false, "", 0, 0},
      {"backup.db.04120.0.tmp", false, "", 0, 0},
      {"backup.db.4120.00.tmp", false, "", 0, 0},
      {"backup.db.0.1.tmp", false, "", 0, 0},
      {"backup.db.-3.1.tmp", false, "", 0, 0},
      {"backup.db.+3.1.tmp", false, "", 0, 0},
      {"backup.db.99999999999.1.tmp", false, "", 0, 0},
      {".4120.0.tmp", false, "", 0, 0},
      {"4120.0.tmp", false, "", 0, 0},
      {"backup.db.4120.0.TMP", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_temp_sibling_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target) << c.name;
    EXPECT_EQ(parsed->pid, c.pid) << c.name;
    EXPECT_EQ(parsed->counter, c.counter) << c.name;
  }
}

TEST(TempSiblingName, AWriterIsGoneOnlyWhenNoProcessOrNoClaimHoldsTheName) {
  const auto gone = [](const std::string& name) { return temp_sibling_writer_gone(name, *parse_temp_sibling_name(name)); };
  std::string released;
  {
    ClaimedTempName claim("target.db");
    ASSERT_TRUE(parse_temp_sibling_name(claim.name()).has_value()) << claim.name();
    EXPECT_EQ(parse_temp_sibling_name(claim.name())->pid, static_cast<long>(::getpid()));
    EXPECT_FALSE(gone(claim.name()));
    ClaimedTempName moved(std::move(claim));
    EXPECT_FALSE(gone(moved.name()));  // the claim moves with the object
    released = moved.name();
  }
  EXPECT_TRUE(gone(released));
  // Another name of this process that nobody claimed: left over by an earlier process with our id.
  EXPECT_TRUE(gone("target.db." + std::to_string(::getpid()) + ".999999.tmp"));

  EXPECT_FALSE(gone("target.db." + std::to_string(::getppid()) + ".0.tmp"));  // still running
  EXPECT_TRUE(gone("target.db." + std::to_string(testing::ended_process_id()) + ".0.tmp"));  // ended and reaped
}

}  // namespace
}  // namespace palisor
