// Semantic versions: what parses, and the order.
#include "core/semver.hpp"

#include <gtest/gtest.h>

namespace palisor {
namespace {

TEST(Semver, ParsesValidVersions) {
  auto v = Semver::parse("1.0.4");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 4u);
  EXPECT_TRUE(v->pre_release.empty());

  // Only the first hyphen opens the pre-release part; later ones belong to identifiers, as in
  // `1-x` and `sha-1`. Build identifiers may have leading zeros (`007`), while a numeric
  // pre-release one may not (`1.0.0-01` is refused below).
  auto full = Semver::parse("2.10.0-rc.1-x.0+build.007.sha-1");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->pre_release, (std::vector<std::string>{"rc", "1-x", "0"}));
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "007", "sha-1"}));
  EXPECT_EQ(full->to_string(), "2.10.0-rc.1-x.0+build.007.sha-1");
  // The largest 64-bit value still parses; one more is refused in the next test instead of
  // wrapping to 0.
  EXPECT_EQ(Semver::parse("18446744073709551615.0.0")->major, 18446744073709551615ULL);
}

TEST(Semver, RefusesMalformedVersions) {
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+", "1.0.0-01",
                           "1.0.0-a..b", "1.0.0-a_b", "v1.0.0", " 1.0.0", "1.0.0 ", "1.-1.0",
                           "18446744073709551616.0.0", "1.0.x"}) {
    EXPECT_FALSE(Semver::parse(text).has_value()) << text;
  }
}

TEST(Semver, OrdersByPrecedenceThenBuild) {
  // Each neighbouring pair shows one step of the order: numeric identifiers compare as numbers
  // (`beta.2` before `beta.11`) and come before words (`alpha.1` before `alpha.beta`), and a
  // pre-release comes before its release.
  const std::vector<const char*> ascending = {
      "0.9.9",          "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "1.0.0+1",
      "1.0.0+2",        "1.0.0+10",      "1.0.0+a",       "1.0.0+a.1",        "1.0.1",
      "1.1.0",          "2.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const Semver a = *Semver::parse(ascending[i]);
    const Semver b = *Semver::parse(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b, a);
    // Build metadata counts here too: `1.0.0` and `1.0.0+1` are unequal.
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(*Semver::parse("1.0.0-rc.1+b"), *Semver::parse("1.0.0-rc.1+b"));
}

}  // namespace
}  // namespace palisor
