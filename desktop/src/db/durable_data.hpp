// Durable-data evidence: copies of the protected tables taken into the connection's temporary
// schema before the migrations and compared after them, so that a migration that loses or alters a
// user row is caught. The caller holds the connection exclusively; any thread. The only shared
// state is the process-wide namespace counter (atomic).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/statements.hpp"

namespace palisor::db::durable_data {

// One table of the schema with its role; protected tables are captured and verified.
struct InventoryEntry {
  std::string_view table;
  std::string_view class_text;
  bool is_protected;
};

// The fixed inventory, in the order that capture, verification and the restore checks walk.
std::span<const InventoryEntry> durable_table_inventory();

// The prefix of every evidence table name.
inline constexpr std::string_view kEvidencePrefix = "__palisor_durable_evidence_v1_";

// Stands for a schema version that could not be read.
inline constexpr std::int64_t kUnknownVersion = std::numeric_limits<std::int64_t>::max();

// One protected table copied at capture.
struct CapturedTable {
  std::string table;                     // the inventory name
  std::string evidence_table;            // its temporary copy
  std::vector<std::string> columns;      // every column, in declared order
  std::vector<std::string> key_columns;  // primary-key columns, in key order
};

// The result of a capture; owned by the caller until verification drops its tables.
struct DurableEvidence {
  std::vector<CapturedTable> tables;                // in inventory order
  std::optional<std::string> rooms_evidence_table;  // present exactly when settings existed
};

enum class DurableInvariant { MissingIdentity, CriticalValueChanged, InvariantUnavailable };

// The invariant's display text: its name ("MissingIdentity", ...).
std::string_view invariant_name(DurableInvariant invariant);

// The first failed check of a verification.
struct DurableViolation {
  std::string table;  // the inventory name, or "settings -> rooms"
  DurableInvariant invariant;
  bool operator==(const DurableViolation&) const = default;
};

// The failure of the row-count check: "students" or "sessions" lost rows.
struct RowCountDrop {
  std::string table;
  static constexpr std::string_view invariant = "RowCountDrop";
  bool operator==(const RowCountDrop&) const = default;
};

// Copies every protected table into temporary evidence tables and records the rooms that the
// settings-to-rooms migration will move. On failure drops what it created and answers the text.
std::expected<DurableEvidence, std::string> capture_durable_evidence(sqlite3* db);

// Compares the evidence with the migrated database under the rewrites that the migrations between
// the two versions may make; answers the first violation. Always drops the evidence tables.
std::optional<DurableViolation> verify_durable_evidence(const DurableEvidence& evidence, sqlite3* db,
                                                        std::int64_t version_before, std::int64_t version_after);

// Whether students, then sessions, lost rows; a count of -1 (not taken) disables its pair.
std::optional<RowCountDrop> detect_row_count_drop(std::int64_t students_before, std::int64_t students_after,
                                                  std::int64_t sessions_before, std::int64_t sessions_after);

// Whether the main database has a table of that name.
std::expected<bool, std::string> durable_table_exists(sqlite3* db, std::string_view table);

// The name between double quotes, every inner double quote doubled.
std::string quote_identifier(std::string_view name);

// Whether the parameterless query yields at least one row.
std::expected<bool, SqlError> query_has_row(sqlite3* db, std::string_view sql);

// Strict equality of column `column` between the rows aliased old and current: same storage
// class and same bytes (two NULLs are equal).
std::string column_equality_predicate(std::string_view column);

// Drops the evidence tables by name, ignoring every error.
void drop_evidence_tables(sqlite3* db, std::span<const std::string> names);

// "{0} IS NOT NULL AND {0} NOT IN ('he/him/his', 'she/her/her', 'they/them/their')".
std::string pronoun_choice_predicate(std::string_view expression);

// The protected row counts around a migration run; -1 for a count that could not be taken.
struct ProtectedCounts {
  std::int64_t students_before = -1;
  std::int64_t students_after = -1;
  std::int64_t sessions_before = -1;
  std::int64_t sessions_after = -1;
};

// A confirmed loss: the affected table and the invariant's text.
struct DataLoss {
  std::string table;
  std::string invariant;
  bool operator==(const DataLoss&) const = default;
};

// Decides whether a successful migration run lost data. With evidence: its verification, falling
// back to the row counts when a check could not be carried out; without (the capture failed): the
// row counts. Prints the fallback's no-drop line on standard error. Answers the loss, if any.
std::optional<DataLoss> judge_migration_outcome(const std::optional<DurableEvidence>& evidence, sqlite3* db,
                                                std::int64_t version_before, std::int64_t version_after,
                                                const ProtectedCounts& counts);

// The line printed before the migrations when the capture failed with `error`.
std::string capture_failed_line(std::string_view error);

// The line printed when a loss is confirmed; verified_backup tells whether a validated
// pre-migration snapshot of this start exists.
std::string data_loss_line(const DataLoss& loss, const ProtectedCounts& counts, bool verified_backup);

// The durable data-loss alert of the snapshot state, fields in record order.
struct MigrationAlert {
  std::int64_t from_version = 0;
  std::int64_t to_version = 0;
  std::int64_t app_latest_migration = 0;
  std::int64_t students_before = -1;
  std::int64_t students_after = -1;
  std::int64_t sessions_before = -1;
  std::int64_t sessions_after = -1;
  std::optional<std::string> affected_table;
  std::optional<std::string> affected_invariant;
  std::uint64_t at_unix = 0;
  bool operator==(const MigrationAlert&) const = default;
};

// The alert for a confirmed loss between the two versions, detected at at_unix.
MigrationAlert make_migration_alert(const DataLoss& loss, std::int64_t version_before, std::int64_t version_after,
                                    const ProtectedCounts& counts, std::uint64_t at_unix);

}  // namespace palisor::db::durable_data
