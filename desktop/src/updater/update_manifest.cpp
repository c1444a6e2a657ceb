/*
 * Turns the body of an update manifest into an UpdateManifest, or into the text of the first fault
 * it meets. parse_update_manifest bounds and parses the body, checks the top-level members, then
 * passes each entry of "platforms" to read_package. Both levels refuse members they do not know,
 * and no partly filled manifest is handed back. Whether the version is newer than the running one,
 * or a package URL is on the right origin, is not decided here.
 */
#include "updater/update_manifest.hpp"

#include "core/base64.hpp"
#include "core/json.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace palisor::updater {
namespace {

std::unexpected<std::string> manifest_fault(std::string text) { return std::unexpected(std::move(text)); }

// The first member of `object` not named in `allowed`.
std::optional<std::string> unknown_member(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || name == a;
    if (!known) return name;
  }
  return std::nullopt;
}

std::expected<PlatformPackage, std::string> read_package(const std::string& platform, const Json& entry) {
  if (!entry.is_object()) return manifest_fault(fmt::format("platforms.{} is not an object", platform));
  if (auto extra = unknown_member(entry, {"url", "size", "signature"}))
    return manifest_fault(fmt::format("platforms.{} has an unknown member {}", platform, *extra));
  PlatformPackage package;
  const auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return manifest_fault(fmt::format("platforms.{}.url is not a text", platform));
  package.url = url->get<std::string>();
  const auto size = entry.find("size");
  // Parsed JSON counts as unsigned only when written as a plain non-negative integer: 5 passes,
  // while -5, 5.0 and "5" are refused.
  if (size == entry.end() || !size->is_number_unsigned())
    return manifest_fault(fmt::format("platforms.{}.size is not a whole number of bytes", platform));
  package.size = size->get<std::uint64_t>();
  // Both ends are inclusive: 1 and 4294967296 pass, 0 and 4294967297 do not.
  if (package.size == 0 || package.size > kMaxPackageBytes)
    return manifest_fault(fmt::format("platforms.{}.size is outside 1 to {}", platform, kMaxPackageBytes));
  const auto signature = entry.find("signature");
  if (signature == entry.end() || !signature->is_string())
    return manifest_fault(fmt::format("platforms.{}.signature is not a text", platform));
  // Only the Base64 layer is undone here; the decoded text is not checked to be a signature.
  auto decoded = base64::decode(signature->get<std::string>());
  if (!decoded) return manifest_fault(fmt::format("platforms.{}.signature is not Base64: {}", platform, decoded.error().text()));
  package.signature.assign(decoded->begin(), decoded->end());
  return package;
}

}  // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parser work; exactly 1048576 bytes still
  // passes.
  if (body.size() > kMaxManifestBytes) return manifest_fault(fmt::format("larger than {} bytes", kMaxManifestBytes));
  // A valid manifest nests three objects deep (root, "platforms", one platform), well within 8.
  // Refusing duplicates keeps a second "url" or "size" from silently competing with the first.
  auto json = parse_json(body, JsonParseOptions{.max_depth = 8, .refuse_duplicates = true});
  if (!json) return manifest_fault(json.error());
  if (!json->is_object()) return manifest_fault("not a JSON object");
  if (auto extra = unknown_member(*json, {"version", "notes", "platforms"}))
    return manifest_fault(fmt::format("unknown member {}", *extra));
  UpdateManifest manifest;
  const auto version = json->find("version");
  if (version == json->end() || !version->is_string()) return manifest_fault("version is not a text");
  manifest.version = version->get<std::string>();
  auto parsed = Semver::parse(manifest.version);
  if (!parsed) return manifest_fault(fmt::format("version is not a semantic version: {}", parsed.error()));
  manifest.parsed_version = std::move(*parsed);
  // A missing or null "notes" leaves the optional empty, whereas "" is kept as an empty text.
  if (const auto notes = json->find("notes"); notes != json->end() && !notes->is_null()) {
    if (!notes->is_string()) return manifest_fault("notes is not a text");
    manifest.notes = notes->get<std::string>();
  }
  const auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object()) return manifest_fault("platforms is not an object");
  // Each entry is checked, not just this build's platform, so one bad entry refuses the whole
  // manifest. An empty object passes and gives an empty map.
  for (const auto& [name, entry] : platforms->items()) {
    auto package = read_package(name, entry);
    if (!package) return std::unexpected(package.error());
    manifest.platforms.emplace(name, std::move(*package));
  }
  return manifest;
}

}  // namespace palisor::updater
