// Capture and verification of the durable-data evidence, the row-count fallback and the verdict
// that the start-up turns into the data-loss alert.
#include "db/durable_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "db/migrations.hpp"
#include "core/io_ports.hpp"

namespace palisor::db::durable_data {
namespace {

// The order here is the order of capture and of verification, so it decides which table is named
// when several have suffered. Entries marked false are skipped by the capture; schema_version is
// one because migrations themselves change it.
constexpr std::array<InventoryEntry, 19> kInventory = {{
    {"groups", "user-authored grouping records", true},
    {"students", "primary user records", true},
    {"sessions", "behavioral observation records", true},
    {"portraits", "user-authored student portraits", true},
    {"interventions", "user-authored intervention records", true},
    {"student_definitions", "user-authored behavioral definitions", true},
    {"student_fba_claims", "practitioner function adjudications per behavior", true},
    {"student_abc_tags", "user-authored ABC tags", true},
    {"settings", "persisted user settings and legacy entities", true},
    {"indirect_abc_sessions", "user-entered indirect ABC sessions", true},
    {"indirect_abc_entries", "user-entered indirect ABC evidence", true},
    {"planned_observations", "user-authored observation plans", true},
    {"rooms", "user-authored room records", true},
    {"interviews", "recorded interview work products", true},
    {"checked_out_observations", "durable companion checkout state", true},
    {"discarded_bundles", "durable discard tombstones prevent data resurrection", true},
    {"figures", "user-authored single-case-design figure definitions", true},
    {"figure_participants",
     "figure participant index re-derived only on a per-figure resave, not on restore; treated as durable so a lost "
     "row is caught",
     true},
    {"schema_version", "migration bookkeeping recreated by the migration runner", false},
}};

// A label for violations found in the moved room rows, not the name of a table.
constexpr std::string_view kLegacyRoomsCheck = "settings -> rooms";
// Its length of 6 is tied to substr(key, 7) in verify_legacy_rooms, and its text to the GLOB
// patterns 'rooms:*'. Change them together.
constexpr std::string_view kRoomPrefix = "rooms:";

// Migrations whose rewrites of protected rows the verification accepts.
constexpr std::int64_t kRoomsMigration = 15;
// Lets settings rows that match the retired-credential predicate disappear.
constexpr std::int64_t kCredentialMigration = 28;
// Lets the method NARRATIVE become ANECDOTAL in sessions and planned_observations.
constexpr std::int64_t kAnecdotalMigration = 43;
// Lets a student's pronouns outside the three fixed choices become NULL.
constexpr std::int64_t kPronounMigration = 49;

// Process-wide: each reservation attempt takes one value.
std::atomic<std::uint64_t> g_namespace_counter{1};

// Whether the migration `number` was part of a run from version_before to version_after.
bool rewrite_applies(std::int64_t number, std::int64_t version_before, std::int64_t version_after) {
  // An unknown starting version counts as below the migration, so its rewrite is accepted whenever
  // the run ended at or past it. For migration 43, a run from 42 to 49 qualifies, while one from
  // 43 to 49 does not, because the rewrite was done before the evidence was taken.
  const bool below = version_before == kUnknownVersion || version_before < number;
  return below && version_after >= number;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& name : names) quoted.push_back(quote_identifier(name));
  return join(quoted, ", ");
}

// Finds a table-name prefix that no temporary table of this connection uses. The trailing
// underscore keeps number 1 from matching tables of number 10, and GLOB takes the underscore
// literally where LIKE would treat it as a wildcard.
std::expected<std::string, std::string> reserve_namespace(sqlite3* db) {
  for (;;) {
    // The atomic step gives concurrent captures different numbers. A number whose prefix turns out
    // to be occupied is skipped, not reused.
    const std::uint64_t taken = g_namespace_counter.fetch_add(1);
    std::string name_space = fmt::format("{}{}_", kEvidencePrefix, taken);
    const auto taken_already =
        query_int64(db, "SELECT EXISTS(SELECT 1 FROM sqlite_temp_schema WHERE type = 'table' AND name GLOB ?1)",
                         {name_space + "*"});
    if (!taken_already) {
      return std::unexpected(
          fmt::format("could not reserve durable-data evidence namespace: {}", taken_already.error().message));
    }
    if (*taken_already == 0) return name_space;
  }
}

struct TableShape {
  std::vector<std::string> columns;
  std::vector<std::string> key_columns;
};

// Reads column names and primary-key columns from table_info, where result column 1 is the name
// and column 5 the position within the primary key. A table that does not exist yields no rows and
// so an empty shape rather than an error.
std::expected<TableShape, SqlError> read_table_shape(sqlite3* db, std::string_view table) {
  // Qualified with main: a temporary table of the same name must not stand in for the real one.
  auto stmt = Statement::prepare(db, fmt::format("PRAGMA main.table_info({})", quote_identifier(table)));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  TableShape shape;
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto name = stmt->stored_text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    auto key_position = stmt->int64(5);
    if (!key_position) return std::unexpected(std::move(key_position.error()));
    // Position 0 means the column is not part of the key; key positions count from 1. The name is
    // copied here because the next line moves it away.
    if (*key_position > 0) keyed.emplace_back(*key_position, *name);
    shape.columns.push_back(std::move(*name));
  }
  // Table order and key order can differ: with PRIMARY KEY (b, a) on columns a, b, this yields b
  // and then a.
  std::sort(keyed.begin(), keyed.end());
  for (auto& [position, name] : keyed) shape.key_columns.push_back(std::move(name));
  return shape;
}

// Capture of the legacy room rows; appends the evidence table it creates to `created`.
std::expected<std::optional<std::string>, std::string> capture_legacy_rooms(sqlite3* db, const std::string& name_space,
                                                                            const std::vector<CapturedTable>& tables,
                                                                            std::vector<std::string>& created) {
  const auto settings_exists = durable_table_exists(db, "settings");
  if (!settings_exists) return std::unexpected(settings_exists.error());
  // Without a settings table there are no legacy rooms, so no evidence table is made and
  // verification skips the room check.
  if (!*settings_exists) return std::optional<std::string>();

  std::string rooms_table = name_space + "settings_to_rooms";
  if (auto made = exec_batch(db, fmt::format("CREATE TEMP TABLE {} (id TEXT NOT NULL, data TEXT NOT NULL)",
                                             quote_identifier(rooms_table)));
      !made) {
    return std::unexpected(fmt::format("could not capture migration 15 room outputs: {}", made.error().message));
  }
  // Recorded at once, so that a failure further down lets the caller drop this table too.
  created.push_back(rooms_table);

  const CapturedTable* settings = nullptr;
  for (const auto& table : tables) {
    if (table.table == "settings") settings = &table;
  }
  // The rows handled below must be deleted from the settings copy, so that copy has to exist
  // already.
  if (settings == nullptr) return std::unexpected(std::string("settings evidence snapshot was not captured"));

  // Read completely, and finish the statement, before any evidence table is written.
  const auto rows = query_text_pairs(db, "SELECT key, value FROM main.settings WHERE key GLOB 'rooms:*'");
  if (!rows) return std::unexpected(fmt::format("could not inspect legacy room settings: {}", rows.error().message));

  const std::string insert_sql =
      fmt::format("INSERT INTO temp.{} (id, data) VALUES (?1, ?2)", quote_identifier(rooms_table));
  const std::string classify_sql =
      fmt::format("DELETE FROM temp.{} WHERE key = ?1", quote_identifier(settings->evidence_table));
  // Each room row that migration 15 can move changes from the settings evidence to the room
  // evidence. For key 'rooms:12' the id becomes '12' and the value is kept unchanged as data. Left
  // in the settings evidence, a moved row would later be reported there as a missing identity.
  for (const auto& [key, value] : *rows) {
    // The migration leaves unparseable rows in settings: they stay in the settings evidence.
    if (!migrations::is_single_json_value(value)) continue;
    if (key.size() < kRoomPrefix.size() || !key.starts_with(kRoomPrefix)) {
      return std::unexpected(std::string("legacy room key did not contain the expected prefix"));
    }
    const auto inserted = execute(db, insert_sql, {std::string_view(key).substr(kRoomPrefix.size()), value});
    if (!inserted)
      return std::unexpected(fmt::format("could not capture migration 15 room output: {}", inserted.error().message));
    // Deletes from the temporary copy only; the real settings table stays untouched.
    const auto classified = execute(db, classify_sql, {key});
    if (!classified) {
      return std::unexpected(fmt::format("could not classify migration 15 source row: {}", classified.error().message));
    }
  }
  return std::optional<std::string>(std::move(rooms_table));
}

// The result of one check query: a row found means the invariant is broken.
std::optional<DurableViolation> check(sqlite3* db, std::string_view table, const std::string& sql,
                                      DurableInvariant when_found) {
  // A query that cannot run proves neither loss nor safety, so it gets its own invariant, which
  // judge_migration_outcome answers with the count comparison.
  const auto found = query_has_row(db, sql);
  if (!found) return DurableViolation{std::string(table), DurableInvariant::InvariantUnavailable};
  if (*found) return DurableViolation{std::string(table), when_found};
  return std::nullopt;
}

// Builds the condition under which an old and a current row count as unchanged: every captured
// column must be equal, apart from the rewrites accepted for this run. Columns added by a
// migration are not compared, since only captured ones are listed. A captured column that no
// longer exists makes the check query fail, which check reports as InvariantUnavailable.
std::string value_condition(const CapturedTable& captured, std::int64_t before, std::int64_t after) {
  const bool method_rewrite = (captured.table == "sessions" || captured.table == "planned_observations") &&
                              rewrite_applies(kAnecdotalMigration, before, after);
  const bool pronoun_rewrite = captured.table == "students" && rewrite_applies(kPronounMigration, before, after);
  std::vector<std::string> parts;
  parts.reserve(captured.columns.size());
  for (const auto& column : captured.columns) {
    std::string equal = column_equality_predicate(column);
    if (method_rewrite && column == "method") {
      // Accepted in one direction only: ANECDOTAL turning into NARRATIVE, or NARRATIVE into
      // anything else, still counts as a change.
      equal = fmt::format("({} OR (old.method = 'NARRATIVE' AND current.method = 'ANECDOTAL'))", equal);
    } else if (pronoun_rewrite && column == "pronouns") {
      // Only clearing is accepted: an old 'xe/xem' may become NULL, but 'she/her/her' becoming
      // NULL, or 'xe/xem' becoming another text, is a violation.
      equal =
          fmt::format("({} OR (({}) AND current.pronouns IS NULL))", equal, pronoun_choice_predicate("old.pronouns"));
    }
    parts.push_back(std::move(equal));
  }
  return join(parts, " AND ");
}

// Compares one table with its evidence in two queries, first for rows that vanished and then for
// rows whose values differ. The order matters because the second query joins on the key and cannot
// see a vanished row. Rows added since the capture are not looked at.
std::optional<DurableViolation> verify_table(sqlite3* db, const CapturedTable& captured, std::int64_t before,
                                             std::int64_t after) {
  const auto exists = durable_table_exists(db, captured.table);
  if (!exists || !*exists) return DurableViolation{captured.table, DurableInvariant::InvariantUnavailable};

  std::vector<std::string> key_parts;
  // The capture refuses tables without a primary key, so this list is not empty; an empty one
  // would leave the WHERE and ON clauses without a condition.
  for (const auto& key : captured.key_columns) key_parts.push_back(column_equality_predicate(key));
  const std::string key_condition = join(key_parts, " AND ");

  std::string exemption;
  // Only the disappearance of such a row is excused. If it is still present, the value check below
  // compares it like any other.
  if (captured.table == "settings" && rewrite_applies(kCredentialMigration, before, after)) {
    exemption = fmt::format("NOT ({}) AND ", migrations::retired_credential_predicate("old.key"));
  }
  const std::string evidence = quote_identifier(captured.evidence_table);
  const std::string table = quote_identifier(captured.table);
  if (auto v = check(
          db, captured.table,
          fmt::format("SELECT 1 FROM temp.{} old WHERE {}NOT EXISTS (SELECT 1 FROM main.{} current WHERE {}) LIMIT 1",
                      evidence, exemption, table, key_condition),
          DurableInvariant::MissingIdentity)) {
    return v;
  }
  return check(db, captured.table,
               fmt::format("SELECT 1 FROM temp.{} old JOIN main.{} current ON {} WHERE NOT ({}) LIMIT 1", evidence,
                           table, key_condition, value_condition(captured, before, after)),
               DurableInvariant::CriticalValueChanged);
}

// Looks for the captured rooms where this run should have left them: in the rooms table if
// migration 15 was part of it, otherwise still in settings. The subquery gives the settings rows
// the same id and data columns, so the same two checks serve both places. SQL's substr counts from
// 1, so position 7 of 'rooms:12' starts the id '12'.
std::optional<DurableViolation> verify_legacy_rooms(sqlite3* db, const std::string& rooms_table, std::int64_t before,
                                                    std::int64_t after) {
  // Without the move in this run the rooms must still be in settings.
  const std::string current =
      rewrite_applies(kRoomsMigration, before, after)
          ? std::string("main.rooms")
          : std::string("(SELECT substr(key, 7) AS id, value AS data FROM main.settings WHERE key GLOB 'rooms:*')");
  const std::string evidence = quote_identifier(rooms_table);
  const std::string id_equal = column_equality_predicate("id");
  if (auto v =
          check(db, kLegacyRoomsCheck,
                fmt::format("SELECT 1 FROM temp.{} old WHERE NOT EXISTS (SELECT 1 FROM {} current WHERE {}) LIMIT 1",
                            evidence, current, id_equal),
                DurableInvariant::MissingIdentity)) {
    return v;
  }
  return check(db, kLegacyRoomsCheck,
               fmt::format("SELECT 1 FROM temp.{} old JOIN {} current ON {} WHERE NOT ({}) LIMIT 1", evidence, current,
                           id_equal, column_equality_predicate("data")),
               DurableInvariant::CriticalValueChanged);
}

}  // namespace

std::span<const InventoryEntry> durable_table_inventory() { return kInventory; }

std::string_view invariant_name(DurableInvariant invariant) {
  switch (invariant) {
    case DurableInvariant::MissingIdentity: return "MissingIdentity";
    case DurableInvariant::CriticalValueChanged: return "CriticalValueChanged";
    case DurableInvariant::InvariantUnavailable: return "InvariantUnavailable";
  }
  return "InvariantUnavailable";
}

// Doubles embedded quotes as SQL requires, so a"b becomes "a""b" and cannot end the identifier
// early.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Both tables must carry the aliases old and current in the query that uses this text. IS makes
// two NULLs equal, where = would give NULL. The typeof part catches a changed storage class, such
// as integer 1 turned into real 1.0, which compare as equal. COLLATE BINARY overrides a column's
// own collation, so a change of letter case counts.
std::string column_equality_predicate(std::string_view column) {
  return fmt::format("typeof({0}.{1}) = typeof({2}.{1}) AND {0}.{1} IS {2}.{1} COLLATE BINARY", "old",
                     quote_identifier(column), "current");
}

// The expression is pasted in as SQL, not bound as a value. The NOT NULL part makes the result
// plainly false for NULL, where NOT IN alone would give NULL.
std::string pronoun_choice_predicate(std::string_view expression) {
  return fmt::format("{0} IS NOT NULL AND {0} NOT IN ('he/him/his', 'she/her/her', 'they/them/their')", expression);
}

std::expected<bool, std::string> durable_table_exists(sqlite3* db, std::string_view table) {
  const auto exists = table_exists(db, table);
  if (!exists)
    return std::unexpected(fmt::format("could not inspect durable-data table inventory: {}", exists.error().message));
  return *exists;
}

std::expected<bool, SqlError> query_has_row(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite reads an unbound parameter as NULL, so such a query would run and give a misleading
  // answer instead of failing.
  if (stmt->parameter_count() > 0) return std::unexpected(SqlError::interface("the query expects parameters"));
  return stmt->step();
}

// Cleanup on a best-effort basis: failures are ignored, since temporary tables vanish with their
// connection anyway. The temp qualifier keeps a table of the same name in the main database out of
// reach.
void drop_evidence_tables(sqlite3* db, std::span<const std::string> names) {
  for (const auto& name : names) {
    (void)exec_batch(db, fmt::format("DROP TABLE IF EXISTS temp.{}", quote_identifier(name)));
  }
}

// Copies each protected table that exists into a temporary table, then separates the legacy rooms.
// Temporary tables belong to one connection, so verification must run on this same handle while it
// is still open. The result is complete or an error: on failure the tables made so far are
// dropped.
std::expected<DurableEvidence, std::string> capture_durable_evidence(sqlite3* db) {
  const auto name_space = reserve_namespace(db);
  if (!name_space) return std::unexpected(name_space.error());

  // Kept apart from evidence.tables because it also receives the room table, which is not a
  // captured table.
  std::vector<std::string> created;
  const auto fail = [&](std::string text) -> std::expected<DurableEvidence, std::string> {
    drop_evidence_tables(db, created);
    return std::unexpected(std::move(text));
  };

  DurableEvidence evidence;
  for (const InventoryEntry& entry : kInventory) {
    if (!entry.is_protected) continue;
    const std::string table(entry.table);
    const auto exists = durable_table_exists(db, table);
    if (!exists) return fail(exists.error());
    // An older schema may not have this table yet; it then has no rows to lose and is not verified
    // later.
    if (!*exists) continue;

    auto shape = read_table_shape(db, table);
    if (!shape) return fail(fmt::format("could not inspect protected table {}: {}", table, shape.error().message));
    // Without a key, an old row could not be matched to its current one.
    if (shape->key_columns.empty()) return fail(fmt::format("protected table {} has no primary key", table));

    std::string evidence_table = *name_space + table;
    if (auto copied = exec_batch(
            db, fmt::format("CREATE TEMP TABLE {} AS SELECT {} FROM main.{}", quote_identifier(evidence_table),
                            quoted_list(shape->columns), quote_identifier(table)));
        !copied) {
      return fail(fmt::format("could not capture protected table {}: {}", table, copied.error().message));
    }
    // Stores a copy of the name, which the next statement moves into the evidence.
    created.push_back(evidence_table);
    evidence.tables.push_back(
        CapturedTable{table, std::move(evidence_table), std::move(shape->columns), std::move(shape->key_columns)});
  }

  // Runs after the loop because it removes rows from the finished settings copy.
  auto rooms = capture_legacy_rooms(db, *name_space, evidence.tables, created);
  if (!rooms) return fail(std::move(rooms.error()));
  evidence.rooms_evidence_table = std::move(*rooms);
  return evidence;
}

// Reports the first violation found and drops the evidence tables whatever the result, so the
// evidence serves for a single verification. A second call would find its tables gone and answer
// InvariantUnavailable.
std::optional<DurableViolation> verify_durable_evidence(const DurableEvidence& evidence, sqlite3* db,
                                                        std::int64_t version_before, std::int64_t version_after) {
  std::optional<DurableViolation> violation;
  for (const CapturedTable& captured : evidence.tables) {
    violation = verify_table(db, captured, version_before, version_after);
    // Leaves the loop instead of returning, so that the drop below is still reached.
    if (violation) break;
    // The room evidence was split off from settings, so it is checked right after that table.
    if (captured.table == "settings" && evidence.rooms_evidence_table) {
      violation = verify_legacy_rooms(db, *evidence.rooms_evidence_table, version_before, version_after);
      if (violation) break;
    }
  }

  std::vector<std::string> names;
  for (const CapturedTable& captured : evidence.tables) names.push_back(captured.evidence_table);
  if (evidence.rooms_evidence_table) names.push_back(*evidence.rooms_evidence_table);
  drop_evidence_tables(db, names);
  return violation;
}

std::optional<RowCountDrop> detect_row_count_drop(std::int64_t students_before, std::int64_t students_after,
                                                  std::int64_t sessions_before, std::int64_t sessions_after) {
  // A negative count stands for one that could not be read, and such a pair is not judged.
  // Students 30 to 28 gives a drop, while -1 to 0 gives none. Students come first, so a drop in
  // both tables is reported as students. Lost rows balanced by new ones stay unnoticed.
  if (students_before >= 0 && students_after >= 0 && students_after < students_before) return RowCountDrop{"students"};
  if (sessions_before >= 0 && sessions_after >= 0 && sessions_after < sessions_before) return RowCountDrop{"sessions"};
  return std::nullopt;
}

// Decides whether a migration run counts as data loss. Verified evidence has the last word: intact
// evidence means no loss even if counts fell, and a missing or changed row means loss whatever the
// counts say. Only when the evidence is absent or cannot be checked do the student and session
// counts decide, and a run they pass is noted on stderr.
std::optional<DataLoss> judge_migration_outcome(const std::optional<DurableEvidence>& evidence, sqlite3* db,
                                                std::int64_t version_before, std::int64_t version_after,
                                                const ProtectedCounts& counts) {
  const auto count_drop = [&]() -> std::optional<DataLoss> {
    if (auto drop = detect_row_count_drop(counts.students_before, counts.students_after, counts.sessions_before,
                                          counts.sessions_after)) {
      return DataLoss{drop->table, std::string(RowCountDrop::invariant)};
    }
    return std::nullopt;
  };

  if (!evidence) {
    if (auto loss = count_drop()) return loss;
    write_stderr_line(
        "[snapshots] pre-migration durable-data evidence was unavailable; used the student/session count fallback and "
        "observed no row-count drop for this run.");
    return std::nullopt;
  }

  const auto violation = verify_durable_evidence(*evidence, db, version_before, version_after);
  if (!violation) return std::nullopt;
  // Not being able to check is no proof of loss, so this alone does not raise the alert.
  if (violation->invariant == DurableInvariant::InvariantUnavailable) {
    if (auto loss = count_drop()) return loss;
    write_stderr_line(
        "[snapshots] durable-data evidence could not be verified post-migration (transient read failure); the "
        "student/session count fallback observed no row-count drop, so no alert was raised.");
    return std::nullopt;
  }
  return DataLoss{violation->table, std::string(invariant_name(violation->invariant))};
}

std::string capture_failed_line(std::string_view error) {
  return fmt::format("[snapshots] pre-migration durable-data evidence unavailable: {}", error);
}

// Prints the counts as they are, for example 'students 30->28', including negative ones for
// unknown counts. The closing remark appears only when no verified backup exists.
std::string data_loss_line(const DataLoss& loss, const ProtectedCounts& counts, bool verified_backup) {
  return fmt::format(
      "[snapshots] MIGRATION DATA LOSS DETECTED: table {}, invariant {}, students {}->{}, sessions {}->{}{}",
      loss.table, loss.invariant, counts.students_before, counts.students_after, counts.sessions_before,
      counts.sessions_after, verified_backup ? "" : " (no verified pre-migration backup exists for this data)");
}

MigrationAlert make_migration_alert(const DataLoss& loss, std::int64_t version_before, std::int64_t version_after,
                                    const ProtectedCounts& counts, std::uint64_t at_unix) {
  // The values are matched to the fields by position, and many share one integer type, so a
  // swapped pair would compile unnoticed. The latest schema version stands beside the version
  // reached, which shows whether the run got to the end.
  return MigrationAlert{version_before,
                        version_after,
                        migrations::kLatestSchemaVersion,
                        counts.students_before,
                        counts.students_after,
                        counts.sessions_before,
                        counts.sessions_after,
                        loss.table,
                        loss.invariant,
                        at_unix};
}

}  // namespace palisor::db::durable_data
