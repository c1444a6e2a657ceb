// The four migration steps that are code: moving rooms out of settings (15), retiring the OAuth
// credential settings (28), renaming the NARRATIVE method (43) and clearing unknown pronouns (49).
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "db/durable_data.hpp"
#include "db/migrations.hpp"

namespace palisor::db::migrations {
namespace {

constexpr std::string_view kLogTarget = "palisor_lib::db::migrations";
constexpr std::string_view kRoomPrefix = "rooms:";

// The value's text member `name`, when the value is an object that has one.
std::optional<std::string> text_member(const Json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Writes the new sessions definition into the schema table and bumps the schema cookie so that
// the change is seen; writable_schema is switched off again on every path once it was switched on.
std::expected<void, SqlError> rewrite_sessions_definition(sqlite3* db, const std::string& definition) {
  const auto cookie = query_int64(db, "PRAGMA schema_version");
  if (!cookie) return std::unexpected(cookie.error());
  if (auto on = exec_batch(db, "PRAGMA writable_schema = ON;"); !on) return on;

  std::expected<void, SqlError> written =
      execute(db, "UPDATE sqlite_master SET sql = ?1 WHERE type = 'table' AND name = 'sessions'", {definition});
  if (written) written = exec_batch(db, fmt::format("PRAGMA schema_version = {};", *cookie + 1));

  if (auto off = exec_batch(db, "PRAGMA writable_schema = OFF;"); !off) return off;
  return written;
}

}  // namespace

std::string retired_credential_predicate(std::string_view column) {
  return fmt::format(
      "{0} IN ('email_oauth_provider', 'email_oauth_email', 'email_oauth_expiry', 'calendar_provider', "
      "'calendar_email', 'calendar_expiry') OR {0} GLOB 'email_oauth_refresh_*' OR {0} GLOB 'calendar_refresh_*'",
      column);
}

bool is_single_json_value(std::string_view text) { return parse_json(text).has_value(); }

std::expected<void, SqlError> migrate_rooms_from_settings(sqlite3* db) {
  if (auto created = exec_batch(db,
                                "CREATE TABLE rooms (\n"
                                "    id TEXT PRIMARY KEY,\n"
                                "    data TEXT NOT NULL,\n"
                                "    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),\n"
                                "    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
                                ")");
      !created) {
    return created;
  }
  // One time stamp for every room of this run that lacks its own times.
  const auto now = query_text(db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
  if (!now) return std::unexpected(now.error());

  // Read everything before changing anything.
  auto rows = query_text_pairs(db, "SELECT key, value FROM settings WHERE key LIKE 'rooms:%'");
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::size_t skipped = 0;
  for (const auto& [key, text] : *rows) {
    const auto value = parse_json(text);
    if (!value) {
      logging::warn(kLogTarget, "migration 015: settings row '{}' holds unparseable rooms JSON; leaving it in settings",
                    key);
      ++skipped;
      continue;
    }
    // LIKE matched without regard to case; only the exact lower-case prefix names a room.
    if (!key.starts_with(kRoomPrefix)) continue;

    const std::string id = key.substr(kRoomPrefix.size());
    const std::string created_at = text_member(*value, "createdAt").value_or(*now);
    const std::string updated_at = text_member(*value, "updatedAt").value_or(*now);
    if (auto inserted = execute(db, "INSERT INTO rooms (id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)",
                                {id, text, created_at, updated_at});
        !inserted) {
      return inserted;
    }
    if (auto deleted = execute(db, "DELETE FROM settings WHERE key = ?1", {key}); !deleted) return deleted;
  }
  if (skipped > 0) logging::warn(kLogTarget, "migration 015: skipped {} unparseable rooms settings row(s)", skipped);
  return {};
}

std::expected<void, SqlError> retire_oauth_credentials_step(sqlite3* db) {
  // Stays on for the rest of the connection's life: deleted content is overwritten.
  if (auto secure = exec_batch(db, "PRAGMA secure_delete = ON;"); !secure) return secure;
  return exec_batch(db, "DELETE FROM settings WHERE " + retired_credential_predicate("key"));
}

std::expected<void, SqlError> anecdotal_method_step(sqlite3* db) {
  const auto definition =
      query_text(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'sessions'");
  if (!definition) return std::unexpected(definition.error());

  constexpr std::string_view kOld = "'NARRATIVE'";
  constexpr std::string_view kNew = "'ANECDOTAL'";
  if (definition->find(kOld) != std::string::npos) {
    std::string rewritten = *definition;
    for (auto at = rewritten.find(kOld); at != std::string::npos; at = rewritten.find(kOld, at + kNew.size())) {
      rewritten.replace(at, kOld.size(), kNew);
    }
    if (auto done = rewrite_sessions_definition(db, rewritten); !done) return done;
    if (auto moved = exec_batch(db, "UPDATE sessions SET method = 'ANECDOTAL' WHERE method = 'NARRATIVE'");
        !moved) {
      return moved;
    }
    // The first row is "ok" or the first problem found.
    const auto verdict = query_text(db, "PRAGMA quick_check(sessions)");
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict != "ok") {
      return std::unexpected(SqlError::sqlite(
          SQLITE_CONSTRAINT,
          fmt::format("sessions rows violate the rewritten method CHECK; migration 43 rolled back: {}", *verdict)));
    }
  }
  return exec_batch(db, "UPDATE planned_observations SET method = 'ANECDOTAL' WHERE method = 'NARRATIVE'");
}

std::expected<void, SqlError> reset_unknown_pronouns_step(sqlite3* db) {
  return exec_batch(
      db, "UPDATE students SET pronouns = NULL WHERE " + durable_data::pronoun_choice_predicate("pronouns") + ";");
}

}  // namespace palisor::db::migrations
