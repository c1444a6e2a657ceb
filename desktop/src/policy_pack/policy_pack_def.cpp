#include "policy_pack/policy_pack_def.hpp"

#include "core/value_read.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace palisor::policy_pack {
namespace {

constexpr std::array<std::string_view, 6> kFields = {"name",  "url",           "sha256",
                                                     "bytes", "artifact_version", "compatible_adapter"};
constexpr std::string_view kExpectedFields =
    "one of `name`, `url`, `sha256`, `bytes`, `artifact_version`, `compatible_adapter`";

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Stores one member's value in its field, or answers the reader message.
std::expected<void, std::string> read_field(std::size_t field, const Json& v, PolicyPackDef& def) {
  const auto take_text = [&](std::string& out) -> std::expected<void, std::string> {
    auto text = value_read::text(v);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
  };
  switch (field) {
    case 0: return take_text(def.name);
    case 1: return take_text(def.url);
    case 2: {
      auto text = value_read::text(v);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!is_sha256_hex(*text)) {
        return std::unexpected("invalid value: " + value_read::describe(v) + ", expected 64 lower-case hexadecimal digits");
      }
      def.sha256 = std::move(*text);
      return {};
    }
    case 3: {
      auto bytes = value_read::u64(v);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      def.bytes = *bytes;
      return {};
    }
    case 4: {
      auto version = value_read::u32(v);
      if (!version) return std::unexpected(std::move(version.error()));
      def.artifact_version = *version;
      return {};
    }
    default: return take_text(def.compatible_adapter);
  }
}

std::expected<PolicyPackDef, std::string> read_def(const Json& element) {
  if (!element.is_object()) return std::unexpected(value_read::invalid_type(element, "struct PolicyPackDef"));
  PolicyPackDef def;
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, v] : element.items()) {
    std::size_t field = 0;
    while (field < kFields.size() && kFields[field] != key) ++field;
    if (field == kFields.size()) {
      return std::unexpected("unknown field `" + key + "`, expected " + std::string(kExpectedFields));
    }
    seen[field] = true;
    if (auto read = read_field(field, v, def); !read) return std::unexpected(std::move(read.error()));
  }
  for (std::size_t field = 0; field < kFields.size(); ++field) {
    if (!seen[field]) return std::unexpected(value_read::missing_field(kFields[field]));
  }
  return def;
}

}  // namespace

std::expected<std::vector<PolicyPackDef>, std::string> deserialize_policy_pack_def(const Json& value) {
  if (!value.is_array()) return std::unexpected(value_read::invalid_type(value, "a sequence"));
  std::vector<PolicyPackDef> defs;
  defs.reserve(value.size());
  for (const auto& element : value) {
    auto def = read_def(element);
    if (!def) return std::unexpected(std::move(def.error()));
    defs.push_back(std::move(*def));
  }
  return defs;
}

}  // namespace palisor::policy_pack
