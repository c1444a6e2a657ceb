// open_database step by step: each step answers either "go on" or the start-up failure that ends
// the start. Lines prefixed "[snapshots]" are diagnostics on standard error, not log records.
#include "startup/open_database.hpp"
#include "platform/text/utf8.hpp"

#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "db/durable_data.hpp"
#include "db/key_slot.hpp"
#include "db/keychain.hpp"
#include "db/migrations.hpp"
#include "db/statements.hpp"
#include "db/retire_credentials.hpp"
#include "db/snapshot_names.hpp"
#include "restore/restore_file.hpp"
#include "snapshots/creation.hpp"
#include "snapshots/leftovers.hpp"
#include "snapshots/snapshot_files.hpp"
#include "snapshots/snapshot_folder.hpp"
#include "snapshots/state_file.hpp"
#include "snapshots/validation.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <functional>
#include <utility>

namespace palisor::startup {

// Opening the databases is the database layer's work put in order; its names read unqualified here.
using namespace db;


namespace {

namespace stdfs = std::filesystem;
using Failure = std::unexpected<StartupFailure>;

constexpr std::string_view kLogTarget = "palisor_lib::db";
constexpr std::string_view kSnapshotsLogTarget = "palisor_lib::snapshots";
constexpr std::string_view kRestoreSourcePrefix = ".palisor-restore-source-";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

constexpr std::string_view kUnprotectedFailureText =
    "The update could not be completed, and no pre-update backup was saved.\n\nYour current data has NOT been "
    "changed by the failed update. It is still on disk exactly as it was. Please contact support before opening the "
    "app again.";

void print(std::string_view line) { snapshots::write_stderr_line(line); }

// Whether the main database is new (absent or empty); a plain SQLite file is refused.
std::expected<bool, StartupFailure> main_database_is_new(const stdfs::path& path, fs::FsOps& files) {
  auto meta = files.metadata(path);
  if (!meta) return meta.error().error_number() == ENOENT;  // any other failure: it exists
  if (meta->size == 0) return true;
  std::ifstream in(path, std::ios::binary);
  std::array<char, 16> header{};
  if (in && in.read(header.data(), header.size()) && std::string_view(header.data(), header.size()) == kSqliteHeader) {
    return std::unexpected(StartupFailure::unencrypted());
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the stored key text (surrounding white space allowed) into `key`; answers the malformation.
std::expected<void, std::string> parse_stored_key(std::string_view text, DatabaseKey& key) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 2 * DatabaseKey::kSize) {
    return std::unexpected(fmt::format("database key must be {} hex characters", 2 * DatabaseKey::kSize));
  }
  for (std::size_t i = 0; i < DatabaseKey::kSize; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(std::string("database key is not hex"));
    key.bytes()[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return {};
}

// Installs this computer's key: the stored one, or a new one for a new database.
std::expected<void, StartupFailure> install_key(credentials::CredentialStore& store, bool database_is_new) {
  auto stored = keychain_get(store, kDatabaseKeyAccount);
  if (!stored) return Failure(StartupFailure::key_store(stored.error()));
  if (*stored) {
    DatabaseKey key;
    if (auto parsed = parse_stored_key((*stored)->view(), key); !parsed) {
      return Failure(StartupFailure::key_store(fmt::format("stored database key is malformed: {}", parsed.error())));
    }
    cache_database_key(key);
    return {};
  }
  if (!database_is_new) return Failure(StartupFailure::locked());
  const DatabaseKey key = generate_database_key();
  const SecretText hex = key_to_hex(key);
  if (auto saved = keychain_set(store, kDatabaseKeyAccount, hex.view()); !saved) {
    return Failure(StartupFailure::key_store(fmt::format("could not store the database key: {}", saved.error())));
  }
  cache_database_key(key);
  return {};
}

// The snapshot folder (made owner-only), or the data folder itself when "snapshots" cannot be
// made an owner-only folder (a link there included, which is never followed).
stdfs::path prepare_snapshot_folder(const stdfs::path& data_dir, fs::FsOps& files) {
  auto folder = snapshots::make_snapshot_folder(data_dir, files);
  if (folder) return *folder;
  print(fmt::format("[snapshots] failed to create snapshots directory, falling back to app data root: {}",
                    folder.error()));
  return data_dir;
}

// Deletes the private restore-source copies an interrupted restore left in the data folder.
void remove_restore_source_leftovers(const stdfs::path& data_dir, fs::FsOps& files) {
  auto folder = owned_folder::open_holding_folder(files, data_dir);
  if (!folder) return;
  auto names = files.list_open_folder(*folder);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!is_restore_source_leftover(name)) continue;
    // Only a regular file is the program's copy; a link or folder of that name stays.
    auto gone = owned_folder::remove_own_file_at(files, *folder, name, data_dir / name, kSnapshotsLogTarget);
    if (!gone) {
      if (gone.error().error_number() == ENOENT) continue;
      print(fmt::format("[snapshots] could not remove the leftover restore staging file {}: {}",
                        (data_dir / name).string(), snapshots::os_error_text(gone.error())));
      continue;
    }
    if (*gone) ++removed;
  }
  if (removed > 0) {
    print(fmt::format("[snapshots] removed {} restore staging file(s) left behind by an earlier run in {}", removed,
                      data_dir.string()));
  }
}

// Deletes the restore candidate ("palisor.db.restoring") and its journal files that a restore
// interrupted before its swap left beside the main database, each only when it is a regular file:
// a link or folder of those names is left where it is, and so is what it leads to.
void remove_restore_candidate_leftovers(const stdfs::path& main_path, fs::FsOps& files) {
  auto folder = owned_folder::open_holding_folder(files, main_path.parent_path());
  if (!folder) return;
  const stdfs::path candidate = restore::restore_candidate_path(main_path);
  for (const stdfs::path& path : {candidate, restore::with_suffix(candidate, "-wal"),
                                  restore::with_suffix(candidate, "-shm"), restore::with_suffix(candidate, "-journal")}) {
    auto gone = owned_folder::remove_own_file_at(files, *folder, path.filename().string(), path, kSnapshotsLogTarget);
    if (!gone) {
      if (gone.error().error_number() == ENOENT) continue;
      print(fmt::format("[snapshots] could not remove the leftover restore candidate {}: {}", path.string(),
                        snapshots::os_error_text(gone.error())));
      continue;
    }
    if (!*gone) continue;
    print(fmt::format("[snapshots] removed the restore candidate {} left behind by an earlier run", path.string()));
  }
}

// Saves a change of the snapshot state; a failure is printed with `what` and the start goes on.
bool record_state(const stdfs::path& data_dir, const snapshots::SnapshotIo& io, std::string_view what,
                  const std::function<void(snapshots::SnapshotState&)>& change) {
  auto saved = snapshots::update_snapshot_state(data_dir, change, io);
  if (!saved) print(fmt::format("[snapshots] could not record {}: {}", what, saved.error()));
  return saved.has_value();
}

// What the protection before the migrations found out.
struct Protection {
  std::int64_t version_before = 0;
  durable_data::ProtectedCounts counts;
  std::optional<durable_data::DurableEvidence> evidence;
  bool protected_by_snapshot = false;  // a pre-migration snapshot was made and passed its check
};

// Counts, evidence and the validated pre-migration snapshot of a database about to be migrated;
// records in the snapshot state whether the data is protected.
Protection protect_before_migrating(std::int64_t version_before, Connection& main, const stdfs::path& main_path,
                                    const stdfs::path& data_dir, const stdfs::path& snapshot_folder,
                                    const snapshots::SnapshotIo& io) {
  Protection protection;
  protection.version_before = version_before;
  sqlite3* db = main.handle();

  if (auto students = count_protected_rows(db, false)) {
    protection.counts.students_before = *students;
  } else {
    print("[snapshots] pre-migration student count query failed; student display metadata is unavailable for this "
          "run.");
  }
  if (auto sessions = count_protected_rows(db, true)) {
    protection.counts.sessions_before = *sessions;
  } else {
    print("[snapshots] pre-migration session count query failed; session display metadata is unavailable for this "
          "run.");
  }

  if (auto evidence = durable_data::capture_durable_evidence(db)) {
    protection.evidence = std::move(*evidence);
  } else {
    print(durable_data::capture_failed_line(evidence.error()));
  }

  const snapshots::SnapshotOutcome outcome =
      snapshots::create_snapshot(main_path, snapshot_folder, SnapshotKind::pre_migration(version_before), io);
  if (outcome.kind != snapshots::SnapshotOutcome::Kind::Published) {
    print(fmt::format("[snapshots] pre-migration snapshot failed: {}", snapshots::snapshot_outcome_text(outcome)));
  } else {
    // A path that is not UTF-8 cannot be shown or checked by name; it counts as unchecked.
    const stdfs::path checked = utf8::is_valid(outcome.path.string()) ? outcome.path : stdfs::path();
    protection.protected_by_snapshot = snapshots::validate_backup_file(checked, io.fs).has_value();
  }

  const bool is_protected = protection.protected_by_snapshot;
  record_state(data_dir, io, "unprotected_migration_version", [is_protected](snapshots::SnapshotState& state) {
    if (is_protected) {
      state.unprotected_migration_version.reset();
    } else {
      state.unprotected_migration_version = migrations::kLatestSchemaVersion;
    }
  });
  return protection;
}

// The data-loss check after a successful migration run; answers the failure when a detected loss
// could not be published.
std::expected<void, StartupFailure> check_for_data_loss(Protection& protection, Connection& main,
                                                        const stdfs::path& data_dir,
                                                        const snapshots::SnapshotIo& io) {
  sqlite3* db = main.handle();
  const std::int64_t version_after = read_schema_version(db).value_or(migrations::kLatestSchemaVersion);
  durable_data::ProtectedCounts& counts = protection.counts;
  counts.students_after = count_protected_rows(db, false).value_or(-1);
  counts.sessions_after = count_protected_rows(db, true).value_or(-1);

  const std::optional<durable_data::DataLoss> loss = durable_data::judge_migration_outcome(
      protection.evidence, db, protection.version_before, version_after, counts);
  if (!loss) return {};
  print(durable_data::data_loss_line(*loss, counts, protection.protected_by_snapshot));
  const durable_data::MigrationAlert alert = durable_data::make_migration_alert(
      *loss, protection.version_before, version_after, counts, snapshots::now_unix_secs(io.clock));
  auto saved = snapshots::update_snapshot_state(
      data_dir, [&alert](snapshots::SnapshotState& state) { state.migration_alert = alert; }, io);
  if (!saved) {
    return Failure(StartupFailure::alert_publication(fmt::format(
        "Confirmed migration data loss was detected, but its safety alert could not be durably published: {}",
        saved.error())));
  }
  return {};
}

bool damaged_or_foreign(const DbError& error) {
  const bool file_failure = error.kind == DbError::Kind::Open || error.kind == DbError::Kind::Configure ||
                            error.kind == DbError::Kind::Unlock;
  const int code = error.sqlite_primary_code();
  return file_failure && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB);
}

// Opens and migrates the demonstration database; one that is damaged or keyed by another computer
// is recreated empty.
std::expected<Connection, StartupFailure> open_demo_database(const stdfs::path& demo_path, fs::FsOps& files) {
  auto demo = open_keyed_connection(demo_path, OpenMode::Live, KeySource::installed(), files);
  if (!demo && damaged_or_foreign(demo.error())) {
    logging::warn(kLogTarget, "demo database at {} does not open with this computer's key or is damaged; recreating it",
                  demo_path.string());
    snapshots::remove_file_quietly(demo_path, files);
    demo = open_keyed_connection(demo_path, OpenMode::Live, KeySource::installed(), files);
  }
  if (!demo) return Failure(StartupFailure::demo(wrap_open_error(demo.error(), demo_path)));
  if (auto migrated = migrations::run_migrations(demo->handle()); !migrated) {
    return Failure(
        StartupFailure::demo(fmt::format("Failed to run demo database migrations: {}", migrated.error().message)));
  }
  return std::move(*demo);
}

// The refusal of a main database that a newer program has migrated past this program's schema,
// read through a connection that neither creates files nor changes the journal mode, so that
// nothing of the newer program's data changes. A file that does not open here is left to the
// live open to report.
std::optional<StartupFailure> refuse_newer_schema(const stdfs::path& main_path, fs::FsOps& files) {
  auto existing = open_keyed_connection(main_path, OpenMode::Existing, KeySource::installed(), files);
  if (!existing) return std::nullopt;
  const std::optional<std::int64_t> version = read_schema_version(existing->handle());
  (void)existing->close();
  if (!version || *version <= migrations::kLatestSchemaVersion) return std::nullopt;
  return StartupFailure::newer_data(fmt::format("schema v{}", *version),
                                    fmt::format("schema v{}", migrations::kLatestSchemaVersion));
}

// Every step but the hand-back of the lock, which the caller does on failure. The leftovers of
// earlier runs are cleared only by the holder of the instance lock (`holder`): another copy may be
// writing them while this one holds none.
std::expected<std::pair<Connection, Connection>, StartupFailure> open_both(const stdfs::path& data_dir,
                                                                           credentials::CredentialStore& store,
                                                                           const snapshots::SnapshotIo& io,
                                                                           bool holder) {
  const stdfs::path main_path = data_dir / kMainDatabaseName;
  auto is_new = main_database_is_new(main_path, io.fs);
  if (!is_new) return Failure(std::move(is_new.error()));
  if (auto keyed = install_key(store, *is_new); !keyed) return Failure(std::move(keyed.error()));
  const stdfs::path demo_path = data_dir / kDemoDatabaseName;
  if (!*is_new) {
    if (auto newer = refuse_newer_schema(main_path, io.fs)) return Failure(std::move(*newer));
  }

  auto main = open_keyed_connection(main_path, OpenMode::Live, KeySource::installed(), io.fs);
  if (!main) return Failure(StartupFailure::open_live(std::move(main.error()), main_path));

  const stdfs::path snapshot_folder = prepare_snapshot_folder(data_dir, io.fs);
  const bool separate_folder = snapshot_folder != data_dir;
  if (holder) {
    snapshots::clean_leftover_staging_files(data_dir, snapshots::LeftoverFolder::DataFolder, io.fs);
    if (separate_folder) {
      snapshots::clean_leftover_staging_files(snapshot_folder, snapshots::LeftoverFolder::Snapshots, io.fs);
    }
    remove_restore_source_leftovers(data_dir, io.fs);
    remove_restore_candidate_leftovers(main_path, io.fs);
    retire_snapshot_credentials(data_dir, io.fs);
    if (separate_folder) retire_snapshot_credentials(snapshot_folder, io.fs);
  }

  std::optional<Protection> protection;
  const std::optional<std::int64_t> version = read_schema_version(main->handle());
  if (!version) {
    print("[snapshots] pre-migration: could not read the schema version (corrupt or locked database?). Taking a "
          "protective snapshot anyway and recording its version as unknown — a database whose version query is "
          "failing is exactly the one that most needs a backup.");
    protection = protect_before_migrating(durable_data::kUnknownVersion, *main, main_path, data_dir, snapshot_folder,
                                          io);
  } else if (*version >= 1 && *version < migrations::kLatestSchemaVersion) {
    protection = protect_before_migrating(*version, *main, main_path, data_dir, snapshot_folder, io);
  }

  if (auto migrated = migrations::run_migrations(main->handle()); !migrated) {
    const std::string text = fmt::format("Failed to run database migrations: {}", migrated.error().message);
    record_state(data_dir, io, "migration_failure",
                 [&text](snapshots::SnapshotState& state) { state.migration_failure = text; });
    if (protection && protection->protected_by_snapshot) {
      return Failure(StartupFailure::migration(fmt::format(
          "Your data is safe. A backup from before the update was saved to:\n{}\n\nPlease contact support before "
          "using the app again.",
          snapshot_folder.string())));
    }
    return Failure(StartupFailure::migration(std::string(kUnprotectedFailureText)));
  }

  if (protection) {
    if (auto checked = check_for_data_loss(*protection, *main, data_dir, io); !checked) {
      return Failure(std::move(checked.error()));
    }
  }
  auto cleared = snapshots::update_snapshot_state(
      data_dir, [](snapshots::SnapshotState& state) { state.migration_failure.reset(); }, io);
  if (!cleared) print(fmt::format("[snapshots] could not clear migration_failure: {}", cleared.error()));

  auto demo = open_demo_database(demo_path, io.fs);
  if (!demo) return Failure(std::move(demo.error()));
  return std::pair<Connection, Connection>(std::move(*main), std::move(*demo));
}

}  // namespace

bool is_restore_source_leftover(std::string_view name) {
  if (!name.starts_with(kRestoreSourcePrefix)) return false;
  name.remove_prefix(kRestoreSourcePrefix.size());
  if (name.size() < 16) return false;
  for (char c : name.substr(0, 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view rest = name.substr(16);
  return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal";
}

std::optional<std::int64_t> read_schema_version(sqlite3* db) {
  auto has_table =
      durable_data::query_has_row(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version'");
  if (!has_table) return std::nullopt;
  if (!*has_table) return 0;
  auto version = query_int64(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!version) return std::nullopt;
  return *version;
}

std::optional<std::int64_t> count_protected_rows(sqlite3* db, bool sessions) {
  auto count = query_int64(db, sessions ? "SELECT COUNT(*) FROM sessions" : "SELECT COUNT(*) FROM students");
  if (!count) return std::nullopt;
  return *count;
}

std::expected<std::shared_ptr<DbState>, OpenDatabaseFailure> open_database(const std::filesystem::path& data_dir,
                                                                           InstanceLockHandle instance_lock,
                                                                           credentials::CredentialStore& store,
                                                                           const snapshots::SnapshotIo& io) {
  auto opened = open_both(data_dir, store, io, instance_lock != nullptr);
  if (!opened) return std::unexpected(OpenDatabaseFailure{std::move(opened.error()), std::move(instance_lock)});
  return std::make_shared<DbState>(data_dir / kMainDatabaseName, std::move(opened->first), std::move(opened->second),
                                   std::move(instance_lock));
}

}  // namespace palisor::startup
