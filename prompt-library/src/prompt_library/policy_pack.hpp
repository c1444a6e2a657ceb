// The prompt pack: the JSON document of keyed instruction texts that the prompt builders take
// their wording from. parse_policy_pack reads and checks one pack; required_entry looks a key up.
// Pure functions, safe from any thread; a parsed pack is immutable and may be read concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace palisor::prompt_library {

// The key contract this build implements; a pack written for another contract is refused.
inline constexpr std::uint32_t kPackContractVersion = 7;

// The texts of a pack by key, in byte order of the keys.
using PackEntries = std::map<std::string, std::string, std::less<>>;

struct PolicyPack {
  std::uint32_t pack_version = 0;  // carried, not checked
  std::string compatible_adapter;  // exactly as the document spells it
  std::uint32_t contract_version = 0;  // kPackContractVersion in every pack parse_policy_pack answers
  PackEntries entries;
  bool operator==(const PolicyPack&) const = default;
};

// The pack in `text`, or the message "pack parse failed: {fault} at line L, column C" for a
// document of the wrong shape, or "policy pack contract_version {} is not supported (this build
// implements 7)". Unknown top-level members are skipped; a repeated key inside "entries" keeps its
// last text; nesting is capped at kJsonMaxDepth.
std::expected<PolicyPack, std::string> parse_policy_pack(std::string_view text);

// The stored text of `key` (a view valid while `entries` lives), or
// "policy pack is missing required entry: {key}". Keys match byte for byte.
std::expected<std::string_view, std::string> required_entry(const PackEntries& entries, std::string_view key);

}  // namespace palisor::prompt_library
