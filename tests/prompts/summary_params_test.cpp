// summary_params for the entry counts, each result compared as the JSON text it is written as.
#include "core/json.hpp"
#include "prompts/summary_params.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace palisor::prompts {
namespace {

using Count = std::optional<std::uint32_t>;

// The results are compared as JSON text, so member order and the way each number is written count
// as well as the values.
TEST(SummaryParams, TierAndSettingsByAmountOfData) {
  const std::string sparse = R"({"tier":"sparse","overrides":{"num_predict":500,"temperature":0.35,"min_p":0.08}})";
  const std::string plain = R"({"tier":"moderate","overrides":{"num_predict":2000,"temperature":0.4,"min_p":0.07}})";
  const std::string active = R"({"tier":"moderate","overrides":{"num_predict":2000,"temperature":0.43,"min_p":0.065}})";
  const std::string rich = R"({"tier":"rich","overrides":{"num_predict":2000,"temperature":0.45,"min_p":0.06}})";
  struct Case {
    Count log, abc, narrative, activity;
    std::string expected;
  };
  // Activity alone never leaves the sparse tier here, however many entries there are, and an
  // absent count acts like 0. Log entries turn rich at 6 while 4 of abc are enough, so the kinds
  // have limits of their own besides the shared total: 2 + 2 + 1 = 5 stays moderate and 2 + 2 + 2
  // = 6 is rich. Activity beside two narratives raises only the temperature and lowers min_p.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, sparse},
      {0, 0, 0, 5, sparse},
      {{}, {}, {}, 10, sparse},
      {5, {}, {}, {}, plain},
      {6, {}, {}, {}, rich},
      {{}, 4, {}, {}, rich},
      {{}, 3, {}, {}, plain},
      {{}, {}, 2, 2, active},
      {{}, {}, 3, 2, rich},
      {1, {}, {}, 1, plain},
      {2, 2, 1, {}, plain},
      {2, 2, 2, {}, rich},
      // The total is summed in 64 bits: it does not wrap round to 0.
      {4294967295u, 1, {}, {}, rich},
      {4294967295u, 4294967295u, 2, {}, rich},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json(write_summary_params(summary_params(c.log, c.abc, c.narrative, c.activity))), c.expected)
        << c.log.value_or(0) << " " << c.abc.value_or(0) << " " << c.narrative.value_or(0) << " "
        << c.activity.value_or(0);
  }
}

}  // namespace
}  // namespace palisor::prompts
