/*
 * Keeps an older program away from data that a newer one has opened, by comparing the version
 * recorded in the data folder with the running one. check_version_marker reads the file, has
 * parse_marker judge its bytes and writes marker_text when the record must change. setup_app calls
 * it before open_database, so a refusal comes before the database is touched.
 */
#include "startup/version_marker.hpp"

#include "core/json.hpp"
#include "platform/fs/write_file_durably.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace palisor::startup {

namespace {

// How often the marker object names `version` at its top level (a repeated member is refused,
// which the program's parser, keeping the last value, would not tell).
int top_level_version_members(std::string_view bytes) {
  int count = 0;
  const Json::parser_callback_t count_keys = [&count](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object arrive at depth 1, so a "version" inside a nested object is not
    // counted.
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "version") ++count;
    return true;
  };
  [[maybe_unused]] const Json whole = Json::parse(bytes, count_keys, /*allow_exceptions=*/false);
  return count;
}

}  // namespace

std::string marker_text(const Semver& version) {
  Json marker = Json::object();
  marker["version"] = version.to_string();
  return write_json(marker);
}

std::optional<Semver> parse_marker(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("version");
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  // {"version":"1.0.4","version":"0.9.0"} counts 2 and is refused, since either value could be the
  // true one.
  if (top_level_version_members(bytes) != 1) return std::nullopt;
  auto version = Semver::parse(found->get_ref<const std::string&>());
  if (!version) return std::nullopt;
  return std::move(*version);
}

std::optional<StartupFailure> check_version_marker(const std::filesystem::path& data_dir, const Semver& program_version,
                                                   fs::FsOps& files) {
  const std::filesystem::path marker = data_dir / kVersionMarkerName;
  auto bytes = files.read_file(marker);
  std::optional<Semver> recorded;
  if (bytes) {
    recorded = parse_marker(*bytes);
    if (!recorded) {
      return StartupFailure::version_marker(fmt::format("{} is not a version record", marker.string()));
    }
    // Must come before the write below, which would otherwise lower the record: marker 1.1.0 with
    // program 1.0.4 stops here.
    if (*recorded > program_version) {
      return StartupFailure::newer_data(recorded->to_string(), program_version.to_string());
    }
    if (*recorded == program_version) return std::nullopt;
  } else if (bytes.error().error_number() != ENOENT) {
    // Only a missing file counts as a first start; another read error must not lead to overwriting
    // a record that may be newer.
    return StartupFailure::version_marker(fmt::format("{}: {}", marker.string(), bytes.error().message));
  }
  if (auto written = fs::write_file_durably(files, marker, marker_text(program_version)); !written) {
    return StartupFailure::version_marker(fmt::format("{}: {}", marker.string(), written.error().message));
  }
  return std::nullopt;
}

}  // namespace palisor::startup
