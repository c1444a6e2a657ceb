/*
 * Replaces the live database in two halves. The first works beside it: the candidate is built and
 * verified and a safety snapshot is taken, and a failure hands the still open connection back. The
 * second checkpoints and closes that connection, swaps the file and opens the result; once the
 * close has succeeded the old connection cannot be returned, so the errors say instead whether the
 * file was replaced. The connection, the candidate and its guard are moved from step to step, so
 * each has one owner.
 */
#include "restore/engine.hpp"

#include "db/checkpoint.hpp"
#include "db/custody.hpp"
#include "db/snapshot_names.hpp"
#include "restore/candidate.hpp"
#include "restore/install.hpp"
#include "snapshots/creation.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace palisor::restore {

std::expected<void, std::string> verify_staged_restore_contents(RestoreStaging& staging, const std::stop_token& stop) {
  if (auto unchanged = verify_staged_restore_unchanged(staging); !unchanged) return unchanged;
  if (!staging.is_open()) return std::unexpected("Restore staging file is closed");
  // With a null target hashed_copy only reads and hashes. The digest also finds an edit that kept
  // the file's identity and size.
  auto digest = hashed_copy(staging.files(), staging.handle(), nullptr, staging.size(), stop);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != staging.digest()) return std::unexpected("The staged restore source contents changed after preview.");
  return {};
}

std::expected<PreparedRestore, std::string> prepare_restore(const std::filesystem::path& live_db,
                                                            RestoreStaging& staging,
                                                            const db::SecretText* passphrase, const IoPorts& io,
                                                            const std::stop_token& stop) {
  const std::filesystem::path candidate_path = restore_candidate_path(live_db);
  // Set up before the build, so a candidate left half made by a failure is deleted when this
  // function returns. On success the guard moves into the result and goes on watching over the
  // file there.
  CandidateGuard guard(candidate_path, io.fs);
  auto candidate = build_restore_candidate(staging, candidate_path, passphrase, stop);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  return PreparedRestore{std::move(*candidate), std::move(guard), candidate_path};
}

std::expected<std::optional<std::filesystem::path>, std::string> take_pre_restore_snapshot(
    const std::filesystem::path& live_db, const std::filesystem::path& snapshots_dir, const IoPorts& io,
    const std::stop_token& stop) {
  // No live file: nothing to keep a safety copy of. Any other failure to look stops the restore.
  auto metadata = io.fs.metadata(live_db);
  if (!metadata) {
    if (metadata.error().error_number() == ENOENT) return std::optional<std::filesystem::path>{};
    return std::unexpected(
        fmt::format("Cannot inspect the current database before the restore: {}", os_error_text(metadata.error())));
  }
  snapshots::SnapshotOutcome made =
      snapshots::create_snapshot(live_db, snapshots_dir, db::SnapshotKind::pre_restore(), io, stop);
  switch (made.kind) {
    case snapshots::SnapshotOutcome::Kind::Published: return std::optional<std::filesystem::path>(made.path);
    case snapshots::SnapshotOutcome::Kind::Failed: return std::unexpected(snapshots::snapshot_outcome_text(made));
    case snapshots::SnapshotOutcome::Kind::Stopped: return std::unexpected(std::string(kRestoreStopped));
    // The snapshot file is complete but may not survive a power cut, so it does not count as a
    // safety copy. The restore stops with the message below, which tells where the file was kept.
    case snapshots::SnapshotOutcome::Kind::DurabilityUnconfirmed: break;
  }
  return std::unexpected(fmt::format(
      "The pre-restore safety snapshot could not be confirmed as durably saved ({}), so the restore was stopped "
      "before your database was touched. The complete safety snapshot was kept at {}.",
      made.message, made.path.string()));
}

std::expected<db::Connection, PerformRestoreError> perform_restore(db::Connection live,
                                                                   const std::filesystem::path& live_db,
                                                                   RestoreStaging& staging,
                                                                   const std::filesystem::path& snapshots_dir,
                                                                   const db::SecretText* passphrase,
                                                                   const IoPorts& io) {
  // Moves the live connection into the error, so it may be called only once and its result has to
  // be returned at once.
  auto not_started = [&live](std::string message) {
    return std::unexpected(
        PerformRestoreError{PerformRestoreError::Kind::NotStarted, std::move(message), std::move(live), {}, false});
  };
  // The build and the snapshot both run before the connection is given up, so either can still
  // fail without harm to the live database. No stop token is passed, so neither ends early on
  // request.
  auto prepared = prepare_restore(live_db, staging, passphrase, io);
  if (!prepared) return not_started(std::move(prepared.error()));
  auto snapshot = take_pre_restore_snapshot(live_db, snapshots_dir, io);
  if (!snapshot) return not_started(std::move(snapshot.error()));
  return install_prepared_restore(std::move(live), std::move(*prepared), live_db, *snapshot, io);
}

std::expected<db::Connection, PerformRestoreError> install_prepared_restore(db::Connection live, PreparedRestore prepared,
                                                                            const std::filesystem::path& live_db,
                                                                            const std::optional<std::filesystem::path>& snapshot,
                                                                            const IoPorts& io) {
  using Kind = PerformRestoreError::Kind;
  auto not_started = [&live](std::string message) {
    return std::unexpected(PerformRestoreError{Kind::NotStarted, std::move(message), std::move(live), {}, false});
  };
  // Brings the pages that are still only in the write-ahead log into the database file and empties
  // the log, so the file is complete by itself before it is closed and replaced.
  if (auto checkpointed = db::checkpoint_truncate(live); !checkpointed) return not_started(std::move(checkpointed.error()));
  // A failed close leaves the connection open; it goes back to the caller with the failure.
  if (auto closed = live.close(); !closed) {
    return not_started(fmt::format("Failed to close the current database: {}", closed.error().message));
  }

  // From here on the live connection is gone.
  auto installed = install_restore_candidate(std::move(prepared.candidate), std::move(prepared.guard), prepared.candidate_path, live_db, io.fs);
  if (!installed) {
    const InstallError& error = installed.error();
    switch (error.kind) {
      case InstallError::Kind::BeforeSwap:
        // The old file is still in place but its connection is closed, so the error carries
        // neither a connection nor a snapshot path.
        return std::unexpected(PerformRestoreError{Kind::Stopped, error.message, {}, {}, false});
      case InstallError::Kind::AfterSwap:
        return std::unexpected(PerformRestoreError{Kind::Installed, error.message, {}, snapshot, error.durability_unconfirmed});
      case InstallError::Kind::SidecarsRemain:
        return std::unexpected(PerformRestoreError{Kind::Installed, error.message, {}, snapshot, false});
    }
  }
  // The installed key fits because the candidate was encrypted with it, also when the backup came
  // with a passphrase. A failure here comes after the swap, so it is reported as Installed
  // together with the snapshot.
  auto reopened = db::open_keyed_connection(live_db, db::OpenMode::Live, db::KeySource::installed(), io.fs);
  if (!reopened) {
    return std::unexpected(PerformRestoreError{Kind::Installed, db::wrap_open_error(reopened.error(), live_db), {}, snapshot, false});
  }
  return std::move(*reopened);
}

}  // namespace palisor::restore
