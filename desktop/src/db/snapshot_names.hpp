// Names of the managed snapshots: the snapshot folder, the UTC stamp made by SQLite, the four
// file-name forms and their parsing. Free functions without shared state, safe from any thread;
// snapshot_stamp uses the connection it is given, which no other thread may use meanwhile.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

namespace palisor::db {

// The kind of a snapshot; only a pre-migration snapshot carries a value, the schema version of
// the database before migrating.
struct SnapshotKind {
  enum class Tag { Daily, Manual, PreMigration, PreRestore };
  Tag tag = Tag::Daily;
  std::int64_t version = 0;  // PreMigration only

  static SnapshotKind daily() { return {Tag::Daily, 0}; }
  static SnapshotKind manual() { return {Tag::Manual, 0}; }
  static SnapshotKind pre_migration(std::int64_t version) { return {Tag::PreMigration, version}; }
  static SnapshotKind pre_restore() { return {Tag::PreRestore, 0}; }
  bool operator==(const SnapshotKind&) const = default;
};

// The kind's name as the web front end sees it: "daily", "manual", "preMigration", "preRestore".
std::string_view snapshot_kind_name(SnapshotKind::Tag tag);

// A snapshot file name read back: its kind and its stamp.
struct SnapshotName {
  SnapshotKind kind;
  std::string stamp;
  bool operator==(const SnapshotName&) const = default;
};

// The snapshot folder of an application data folder, as text (neither created nor checked).
std::string snapshots_dir(const std::filesystem::path& app_data_dir);


// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);


// SQLite's "now" (UTC) plus offset_secs as a stamp YYYYMMDDTHHMMSSZ, or "timestamp query failed: ...".
std::expected<std::string, std::string> snapshot_stamp(sqlite3* db, std::int64_t offset_secs);

// The file name of a snapshot of this kind and stamp (the stamp is not checked).
std::string snapshot_file_name(const SnapshotKind& kind, std::string_view stamp);

// The kind and stamp of a managed snapshot's file name (without folder); nothing for other names.
std::optional<SnapshotName> parse_snapshot_file_name(std::string_view name);

// Whether the text is exactly 8 digits, 'T', 6 digits and 'Z' (no calendar check).
bool is_snapshot_stamp(std::string_view text);

}  // namespace palisor::db
