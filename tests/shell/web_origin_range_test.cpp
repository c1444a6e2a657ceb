// Origins of web addresses and the byte ranges of asset requests.
#include "platform/shell/byte_range.hpp"
#include "platform/shell/web_origin.hpp"

#include <gtest/gtest.h>

namespace palisor::shell {
namespace {

// Checks two pure functions with tables of inputs and results. Addresses go through web_origin,
// and the origin that comes back is compared in serialized form or with same_as; an empty result
// means the address did not parse. Range headers go through parse_byte_range together with a body
// size and a limit, and the answer is a variant whose alternative is compared before its bounds.
// No state passes between the tests, so a new rule is covered by adding a row.
TEST(WebOriginTest, OriginsAreSchemeHostAndPortWithDefaultPortsFolded) {
  struct Case {
    const char* url;
    const char* serialized;  // null: does not parse
  };
  const Case cases[] = {
      {"palisor://localhost/index.html", "palisor://localhost"},
      {"PALISOR://LOCALHOST/x?y#z", "palisor://localhost"},
      {"https://example.org:443/a", "https://example.org"},
      {"http://example.org:80/", "http://example.org"},
      {"http://127.0.0.1:8123/frame.html", "http://127.0.0.1:8123"},
      {"https://user:pw@example.org/", "https://example.org"},
      {"data:text/html,hello", "null"},
      {"about:blank", "null"},
      {"no scheme here", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto origin = web_origin(c.url);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(origin) << c.url;
      continue;
    }
    ASSERT_TRUE(origin) << c.url;
    EXPECT_EQ(origin->serialized(), c.serialized) << c.url;
  }
  // The length is given by hand because a plain literal would end at the NUL. The first 20
  // characters are the valid address, so it is the NUL at position 21 that makes the parse fail.
  EXPECT_FALSE(web_origin(std::string_view("palisor://localhost/\0x", 22)));
}

TEST(WebOriginTest, OpaqueOriginsEqualNothingAndPortsMatter) {
  const auto own = *web_origin(kOwnPagesOrigin);
  EXPECT_TRUE(own.same_as(*web_origin("palisor://localhost/recovery.html")));
  EXPECT_FALSE(own.same_as(*web_origin("palisor://localhost:1/")));
  EXPECT_FALSE(own.same_as(*web_origin("ipc://localhost/")));
  const auto opaque = *web_origin("data:,x");
  // Even the same object is unequal to itself, so same_as cannot take a shortcut through identity
  // or through the shared text "null".
  EXPECT_FALSE(opaque.same_as(opaque));
}

TEST(ByteRangeTest, OneRangeIsCutToTheBodyAndEverythingElseAnswersTheWholeBody) {
  constexpr std::uint64_t kNoLimit = UINT64_MAX;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    RangeAnswer expected;
    std::uint64_t open_ended_limit = kNoLimit;
  };
  // A suffix counts from the end: the last 3 of 10 bytes are 7 to 9. With the limit, an open-ended
  // range ends at first + limit - 1, so 150000000 + 4194304 - 1 gives 154194303, unless the body
  // ends sooner. A limit of 0 still yields one byte.
  const Case cases[] = {
      {std::nullopt, 10, WholeBody{}},
      {"bytes=0-3", 10, ByteRange{0, 3}},
      {"Bytes=0-3", 10, ByteRange{0, 3}},  // unit names ignore case
      {"bytes=4-", 10, ByteRange{4, 9}},
      {"bytes=8-100", 10, ByteRange{8, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=-30", 10, ByteRange{0, 9}},
      {"bytes=10-", 10, UnsatisfiableRange{}},
      {"bytes=10-12", 10, UnsatisfiableRange{}},
      {"bytes=-0", 10, UnsatisfiableRange{}},
      {"bytes=0-", 0, UnsatisfiableRange{}},
      {"bytes=-1", 0, UnsatisfiableRange{}},
      {"bytes=5-2", 10, WholeBody{}},
      {"bytes=0-1,4-5", 10, WholeBody{}},
      {"items=0-1", 10, WholeBody{}},
      {"bytes=a-b", 10, WholeBody{}},
      {"bytes= 0-3", 10, WholeBody{}},
      {"bytes=+1-3", 10, WholeBody{}},
      {"bytes=", 10, WholeBody{}},
      {"bytes=-", 10, WholeBody{}},
      // Positions past 64 bits are still positions: past the end, or cut to it.
      {"bytes=18446744073709551616-", 10, UnsatisfiableRange{}},
      {"bytes=2-99999999999999999999999", 10, ByteRange{2, 9}},
      {"bytes=-99999999999999999999999", 10, ByteRange{0, 9}},
      // An open-ended range is answered with at most the limit; a closed one is not cut.
      {"bytes=0-", 300'000'000, ByteRange{0, 4'194'303}, 4'194'304},
      {"bytes=150000000-", 300'000'000, ByteRange{150'000'000, 154'194'303}, 4'194'304},
      {"bytes=299999990-", 300'000'000, ByteRange{299'999'990, 299'999'999}, 4'194'304},
      {"bytes=6-", 10, ByteRange{6, 9}, 4},
      {"bytes=5-", 10, ByteRange{5, 8}, 4},
      {"bytes=0-", 10, ByteRange{0, 0}, 0},
      {"bytes=0-199999999", 300'000'000, ByteRange{0, 199'999'999}, 4'194'304},
      {"bytes=-200000000", 300'000'000, ByteRange{100'000'000, 299'999'999}, 4'194'304},
  };
  for (const Case& c : cases) {
    const RangeAnswer got = parse_byte_range(c.header, c.size, c.open_ended_limit);
    // The alternatives must match before std::get reads the expected one, which would throw on
    // another alternative. The assertion ends the test at the first mismatch.
    ASSERT_EQ(got.index(), c.expected.index()) << c.header.value_or("(none)");
    if (const auto* range = std::get_if<ByteRange>(&got)) {
      // The header can be dereferenced here because the row without one expects WholeBody and so
      // never reaches this branch.
      EXPECT_EQ(range->first, std::get<ByteRange>(c.expected).first) << *c.header;
      EXPECT_EQ(range->last, std::get<ByteRange>(c.expected).last) << *c.header;
    }
  }
}

}  // namespace
}  // namespace palisor::shell
