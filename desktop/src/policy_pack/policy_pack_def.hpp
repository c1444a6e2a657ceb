// PolicyPackDef: one downloadable prompt pack as the adapter registry lists it under
// "policy_packs", and the reader of that list. Pure functions, safe from any thread.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace palisor::policy_pack {

struct PolicyPackDef {
  std::string name;
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
  std::uint32_t artifact_version = 0;
  std::string compatible_adapter;
  bool operator==(const PolicyPackDef&) const = default;
};

// The list in document order, or the reader message of the first fault: not an array ("a
// sequence"), an element not an object ("struct PolicyPackDef"), an unknown member ("unknown field
// `{}`, expected one of `name`, `url`, …"), a member of the wrong kind, a sha256 that is not 64
// lower-case hexadecimal digits, or an absent member ("missing field `{}`", in declaration order).
// A member named twice is refused by the parse of the registry text (refuse_duplicates), before
// this reader sees the value.
std::expected<std::vector<PolicyPackDef>, std::string> deserialize_policy_pack_def(const Json& value);

}  // namespace palisor::policy_pack
