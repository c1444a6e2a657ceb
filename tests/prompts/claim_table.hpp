// Running one claim at a time against a fixed record and reading the whole result as compact JSON.
#pragma once

#include "ai_inputs/validation_inputs.hpp"
#include "core/json.hpp"
#include "prompts/validate_claims.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::prompts::testing {

// The result JSON of validate_claim_list for `record` (a JSON object without "claims") with
// the claims of `claims` (a JSON array text).
inline std::string check(const Json& record, const std::string& claims) {
  Json input = record;
  input["claims"] = Json::parse(claims);
  auto read = ai_inputs::read_input<ai_inputs::ValidateClaimsInput>(input);
  if (!read) {
    ADD_FAILURE() << read.error();
    return {};
  }
  return write_json(claim_validation_json(validate_claim_list(std::move(*read))));
}

struct ClaimCase {
  std::string claim;     // one claim as a JSON object text
  std::string expected;  // the whole result as compact JSON
};

inline void expect_cases(const Json& record, std::initializer_list<ClaimCase> cases) {
  for (const ClaimCase& c : cases) EXPECT_EQ(check(record, "[" + c.claim + "]"), c.expected) << c.claim;
}

// The result of one kept claim with no rewrites or remarks.
inline std::string kept(const std::string& validated) {
  return R"({"validated":[)" + validated + R"(],"dropped":[],"rewritten":[],"annotated":[]})";
}

// The result of one dropped claim.
inline std::string dropped(const std::string& claim, const std::string& type, const std::string& reason) {
  return R"({"validated":[],"dropped":[{"claim":")" + claim + R"(","source":"obs","type":")" + type +
         R"(","reason":")" + reason + R"("}],"rewritten":[],"annotated":[]})";
}

}  // namespace palisor::prompts::testing
