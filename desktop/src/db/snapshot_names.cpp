/*
 * Builds snapshot file names from a kind and a stamp, and reads them back strictly, so that a file
 * with any other name is not taken for a snapshot. Writing and parsing share the prefix and suffix
 * constants, which keeps the two directions in step. The stamp comes from SQLite's clock, and its
 * fixed width makes names of one kind and version sort by time.
 */
#include "db/snapshot_names.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "core/app_identity.hpp"
#include "db/statements.hpp"

namespace palisor::db {
namespace {

constexpr std::string_view kSuffix = ".db";
constexpr std::string_view kDaily = "daily-";
constexpr std::string_view kManual = "manual-";
constexpr std::string_view kPreMigration = "premigration-v";
constexpr std::string_view kPreRestore = "prerestore-";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<SnapshotName> with_stamp(SnapshotKind kind, std::string_view rest) {
  if (!is_snapshot_stamp(rest)) return std::nullopt;
  return SnapshotName{kind, std::string(rest)};
}

// A decimal integer that fits 64 signed bits, with an optional leading '+'.
std::optional<std::int64_t> parse_version(std::string_view text) {
  // std::from_chars does not accept a plus sign, so it is removed here. "+5" and "5" both give 5.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Refuses a minus sign, which std::from_chars would take for a signed type.
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone may still overflow: 9223372036854775808 is one too many and gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view snapshot_kind_name(SnapshotKind::Tag tag) {
  switch (tag) {
    case SnapshotKind::Tag::Daily: return "daily";
    case SnapshotKind::Tag::Manual: return "manual";
    case SnapshotKind::Tag::PreMigration: return "preMigration";
    case SnapshotKind::Tag::PreRestore: return "preRestore";
  }
  // Reached only by a value outside the enumeration.
  return "daily";
}

std::string path_display_text(const std::filesystem::path& path) {
  // The JSON library's UTF-8 check with replacement does the work: each invalid sequence becomes U+FFFD.
  const std::string quoted =
      nlohmann::json(path.native()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Parsing the dumped text takes off the quotes and escapes that dump added, leaving just the
  // replaced bytes changed.
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::string snapshots_dir(const std::filesystem::path& app_data_dir) {
  return path_display_text(app_data_dir / "snapshots");
}

// The plus sign is fixed text, so offset_secs must be zero or more.
std::expected<std::string, std::string> snapshot_stamp(sqlite3* db, std::int64_t offset_secs) {
  // The modifier text: "+0 seconds", "+17 seconds".
  const std::string modifier = fmt::format("+{} seconds", offset_secs);
  auto stamp = query_text(db, "SELECT strftime('%Y%m%dT%H%M%SZ','now',?1)", {modifier});
  if (!stamp) return std::unexpected(fmt::format("timestamp query failed: {}", stamp.error().message));
  return std::move(*stamp);
}

std::string snapshot_file_name(const SnapshotKind& kind, std::string_view stamp) {
  switch (kind.tag) {
    case SnapshotKind::Tag::Daily: return fmt::format("{}{}{}", kDaily, stamp, kSuffix);
    case SnapshotKind::Tag::Manual: return fmt::format("{}{}{}", kManual, stamp, kSuffix);
    // Version 12 with stamp 20240102T030405Z gives "premigration-v12-20240102T030405Z.db". A
    // negative version would not parse back.
    case SnapshotKind::Tag::PreMigration: return fmt::format("{}{}-{}{}", kPreMigration, kind.version, stamp, kSuffix);
    case SnapshotKind::Tag::PreRestore: return fmt::format("{}{}{}", kPreRestore, stamp, kSuffix);
  }
  return {};
}

std::optional<SnapshotName> parse_snapshot_file_name(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view body = name.substr(0, name.size() - kSuffix.size());
  if (body.starts_with(kDaily)) return with_stamp(SnapshotKind::daily(), body.substr(kDaily.size()));
  if (body.starts_with(kManual)) return with_stamp(SnapshotKind::manual(), body.substr(kManual.size()));
  if (body.starts_with(kPreMigration)) {
    const std::string_view rest = body.substr(kPreMigration.size());
    // The first dash ends the version, as neither a version nor a stamp contains one. In
    // "v12-20240102T030405Z" the prefix has already taken the "v", so the dash is at 2.
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto version = parse_version(rest.substr(0, dash));
    if (!version) return std::nullopt;
    return with_stamp(SnapshotKind::pre_migration(*version), rest.substr(dash + 1));
  }
  if (body.starts_with(kPreRestore)) return with_stamp(SnapshotKind::pre_restore(), body.substr(kPreRestore.size()));
  return std::nullopt;
}

bool is_snapshot_stamp(std::string_view text) {
  // The length check comes first. In 20240102T030405Z the T is at index 8 and the Z at 15, with
  // digits elsewhere; 99999999T999999Z passes as well.
  if (text.size() != 16) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8) {
      if (c != 'T') return false;
    } else if (i == 15) {
      if (c != 'Z') return false;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace palisor::db
