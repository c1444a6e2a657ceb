// PolicyPackDef: one downloadable prompt pack as the adapter registry lists it under
// "policy_packs", and the reader of that list. Pure functions, safe from any thread.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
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

// The list in document order, read from the JSON text of the "policy_packs" value member by
// member, or the message of the first fault in document order: not an array ("a sequence"), an
// element not an object ("struct PolicyPackDef"), an unknown member ("unknown field `{}`,
// expected one of `name`, `url`, …"), a member named twice ("duplicate field `{}`", before its
// value is read), a member of the wrong kind, a sha256 that is not 64 lower-case hexadecimal
// digits, an absent member ("missing field `{}`", in declaration order, after the element's
// closing brace), or text that is not JSON (the parser's reason with its line and column).
std::expected<std::vector<PolicyPackDef>, std::string> deserialize_policy_pack_def(std::string_view text);

}  // namespace palisor::policy_pack
