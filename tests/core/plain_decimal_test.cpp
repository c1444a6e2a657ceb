/*
 * Checks that `plain_decimal` reads only unsigned digits without leading zeros or surrounding
 * text, within the type's range: 4294967295 fits 32 bits, 4294967296 gives nullopt.
 */
#include "core/plain_decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace palisor {
namespace {

TEST(PlainDecimal, ReadsOnlyTheNumbersTheProgramWrites) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},      {"7", 7u},         {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"07", std::nullopt}, {"00", std::nullopt},     {"+7", std::nullopt},
      {"-7", std::nullopt}, {"7a", std::nullopt}, {" 7", std::nullopt},   {"7 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_decimal<std::uint32_t>(c.text), c.value) << '"' << c.text << '"';
  // A signed result type does not make a minus sign acceptable.
  EXPECT_EQ(plain_decimal<int>("-7"), std::nullopt);
}

}  // namespace
}  // namespace palisor
