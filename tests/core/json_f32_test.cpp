// 32-bit floats in written JSON: the float's own shortest form, non-finite values as null.
#include "core/json_f32.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace palisor {
namespace {

TEST(JsonF32, FloatsAreWrittenInTheirOwnShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.7f, "0.7"}, {0.8f, "0.8"}, {1.08f, "1.08"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {-2.5f, "-2.5"},
      {16777217.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(write_json(Json(json_f32(value))), text) << text;
    if (std::isfinite(value)) {
      EXPECT_EQ(static_cast<float>(json_f32(value)), value) << text;  // reads back as itself
    }
  }
}

}  // namespace
}  // namespace palisor
