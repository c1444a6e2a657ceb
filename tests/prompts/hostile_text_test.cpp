// Claims and records of hostile size and shape: 100 KB of nested quotes, brackets and digits
// finish with a clear result, and a claim a pattern cannot finish on is dropped, never kept.
#include "claim_table.hpp"
#include "prompts/record_numbers.hpp"
#include "prompts/validation_patterns.hpp"
#include "prompts/wording.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::prompts {
namespace {

using testing::check;

// About 100 KB of nested curly and straight quotes, parentheses, brackets, clock-like digits and
// the words the patterns look for.
std::string hostile_text() {
  std::string text;
  for (int i = 0; text.size() < 100 * 1024; ++i) {
    text += "(\"\u201C[" + std::to_string(i % 97) + ":" + std::to_string(10 + i % 50) + " \"((\u201C";
    text += std::to_string(i) + "." + std::to_string(i * 7) + "9999999999 shortly after because ";
    text += "\u201D]\")) [[ 12 minutes later \"\u201Cproves\u201D\" a few ";
  }
  return text;
}

const std::string& hostile() {
  static const std::string text = hostile_text();
  return text;
}

TEST(HostileText, EveryPatternFinishesWithinTheMatchLimit) {
  for (const Pattern* pattern :
       {&patterns::function_label(), &patterns::emotional(), &patterns::purpose(), &patterns::causal(),
        &patterns::number(), &patterns::clock_time(), &patterns::colloquial(), &patterns::confirms(),
        &patterns::proves(), &patterns::emotional_attribution(), &patterns::proximity(),
        &patterns::overgeneralization(), &patterns::clock_proximity(), &patterns::clock_minute(), &patterns::bounded_clock(),
        &patterns::entry_stamp_prefix(), &patterns::intent_verb()}) {
    auto matches = pattern->find_all(hostile());
    EXPECT_TRUE(matches.has_value()) << pattern->source() << ": " << matches.error().text;
  }
  EXPECT_TRUE(hedge_certainty_language(hostile()).has_value());
  EXPECT_TRUE(expand_colloquialisms(hostile()).has_value());
}

TEST(HostileText, ClaimsFinishWithAClearResult) {
  const Json claim{{"claim", hostile()}, {"source", "obs"}, {"type", "quantitative"}, {"quote", hostile()}};
  const Json record{{"abcEntries", Json::array({Json{{"behaviorDescription", hostile()}}})}, {"sessionNotes", hostile()}};
  const std::string notes = check(record, Json::array({claim}).dump());
  EXPECT_NE(notes.find(R"("reason":"Number 0 not found in source data")"), std::string::npos) << notes.substr(0, 300);

  // A context claim walks every step of the entry checks: with the same text as session notes
  // each clock reference, number and phrase is backed; without notes the proximity wording is not.
  Json context = claim;
  context["type"] = "context";
  const Json entries{{"narrativeEntries", Json::array({Json{{"elapsed", 5}, {"text", hostile()}}})},
                     {"sessionNotes", hostile()}};
  const std::string backed = check(entries, Json::array({context}).dump());
  EXPECT_EQ(Json::parse(backed)["validated"][0]["claim"], hostile());
  Json unbacked = entries;
  unbacked.erase("sessionNotes");
  const std::string narrative = check(unbacked, Json::array({context}).dump());
  EXPECT_NE(narrative.find(R"("reason":"Clock-proximity wording is not supported by the cited entries")"),
            std::string::npos)
      << narrative.substr(narrative.size() - 300);
}

TEST(HostileText, DropsAClaimAPatternCannotFinishOn) {
  // Text that never passed the JSON reader (ill-formed UTF-8) stands in for any match failure.
  ai_inputs::ValidateClaimsInput input;
  input.claims.push_back({"He left \xff because", "obs", "summary", std::nullopt, std::nullopt});
  for (bool with_entries : {false, true}) {
    if (with_entries) input.narrative_entries.emplace();
    const ClaimValidationResult result = validate_claim_list(input);
    ASSERT_EQ(result.dropped.size(), 1u) << with_entries;
    EXPECT_TRUE(result.validated.empty());
    EXPECT_TRUE(result.dropped[0].reason.starts_with("Claim could not be checked against the record (UTF-8 error"))
        << result.dropped[0].reason;
  }
  // Record text a pattern cannot finish on backs nothing.
  EXPECT_TRUE(collect_record_numbers(std::nullopt, std::nullopt, "12 \xff", std::nullopt).empty());
}

}  // namespace
}  // namespace palisor::prompts
