// TextSearch against the plain search of each needle: chosen cases (overlaps, needles inside
// needles, shared starts, bytes above 0x7F and NUL, the empty needle), then every pairing of
// short texts over a small alphabet, where the near misses and repetitions are densest.
#include "prompts/text_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {
namespace {

// The earliest end of an occurrence of any needle, read needle by needle with the plain search.
std::optional<std::size_t> earliest_end_plainly(const std::vector<std::string_view>& needles, std::string_view text) {
  std::optional<std::size_t> best;
  for (std::string_view needle : needles) {
    const std::size_t at = text.find(needle);
    if (at == std::string_view::npos) continue;
    best = std::min(best.value_or(at + needle.size()), at + needle.size());
  }
  return best;
}

TEST(TextSearch, FindsTheEarliestEndOfAnyNeedle) {
  using namespace std::string_view_literals;
  struct Case {
    std::vector<std::string_view> needles;
    std::string_view text;
    std::optional<std::size_t> end;
  };
  const std::vector<Case> cases = {
      {{"abc"}, "abc", 3},
      {{"abc"}, "xxabcxx", 5},
      {{"abc"}, "ababc", 5},                 // a partial match falls back to its own suffix
      {{"aab"}, "aaab", 4},
      {{"abab"}, "abaabab", 7},
      {{"abac"}, "ababac", 6},
      {{"ab", "abab"}, "xabab", 3},
      {{"she", "he", "hers"}, "ushers", 4},  // "she" and "he" end together, before "hers"
      {{"hers", "e"}, "hers", 2},
      {{"bcd", "abcx"}, "abcd", 4},          // the fallback of "abc" reaches "bc"
      {{"ax", "ay", "az"}, "aaaz", 4},       // a node with several children
      {{"abc"}, "ab", std::nullopt},
      {{"abc"}, "", std::nullopt},
      {{}, "anything", std::nullopt},
      {{""}, "anything", 0},
      {{"", "x"}, "", 0},
      {{"\xE2\x80\x9D", "\xC3\xA9t\xC3\xA9"}, "caf\xC3\xA9 \xC3\xA9t\xC3\xA9", 11},
      {{"a\0b"sv}, "aa\0ab\0a\0b"sv, 9},
  };
  for (const Case& c : cases) {
    const TextSearch search(c.needles);
    EXPECT_EQ(search.first_end_in(c.text), c.end) << ::testing::PrintToString(c.needles) << " in " << c.text;
    EXPECT_EQ(search.occurs_in(c.text), c.end.has_value());
  }
}

TEST(TextSearch, AgreesWithThePlainSearchOnEveryShortText) {
  // All texts of up to eight letters over "ab", and of up to five over "abc", as texts searched
  // and as needles (alone, and in pairs), so every overlap and fallback of those sizes occurs.
  std::vector<std::string> texts{""};
  for (const auto& [alphabet, longest] : {std::pair<std::string_view, std::size_t>{"ab", 8}, {"abc", 5}}) {
    std::vector<std::string> layer{""};
    for (std::size_t length = 1; length <= longest; ++length) {
      std::vector<std::string> next;
      for (const std::string& text : layer)
        for (char c : alphabet) next.push_back(text + c);
      texts.insert(texts.end(), next.begin(), next.end());
      layer = std::move(next);
    }
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::vector<std::string_view> short_needles;
  for (const std::string& text : texts)
    if (text.size() <= 4) short_needles.push_back(text);
  for (std::string_view needle : short_needles) {
    const TextSearch one({needle});
    for (const std::string& text : texts) ASSERT_EQ(one.first_end_in(text), earliest_end_plainly({needle}, text)) << needle << " in " << text;
  }
  for (std::size_t i = 0; i < short_needles.size(); i += 3) {
    for (std::size_t j = 1; j < short_needles.size(); j += 7) {
      const std::vector<std::string_view> pair{short_needles[i], short_needles[j]};
      const TextSearch both(pair);
      for (const std::string& text : texts) ASSERT_EQ(both.first_end_in(text), earliest_end_plainly(pair, text)) << text;
    }
  }
}

}  // namespace
}  // namespace palisor::prompts
