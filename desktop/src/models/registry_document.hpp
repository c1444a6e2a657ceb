// Reading the adapter registry document: the whole text as one strict JSON value of the
// RegistryFile shape. Every record refuses a member it does not define, a member given twice and
// a missing required member, naming it. Pure function, safe from any thread.
#pragma once

#include "models/adapter_def.hpp"
#include "policy_pack/policy_pack_def.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::models {

// The document root as written, before any check of the registry's rules.
struct RegistryFile {
  std::uint32_t schema_version = 0;
  std::vector<AdapterDef> adapters;
  std::vector<CompositeDef> composites;
  std::vector<policy_pack::PolicyPackDef> policy_packs;
};

// The document, or the reader's message of the first fault in document order: a syntax error
// ("invalid JSON at line L, column C: …", trailing text included), "duplicate field `{}`",
// "unknown field `{}`, expected …", "missing field `{}`", "unknown variant `{}`, expected …",
// or an invalid type or value.
std::expected<RegistryFile, std::string> read_registry_file(std::string_view text);

}  // namespace palisor::models
