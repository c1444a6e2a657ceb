/*
 * Makes sure the snapshot folder exists, creates one manual snapshot of the main database in it
 * and validates the published file. A failure at any step ends the job with its text, and the path
 * is answered only after validation has passed.
 */
#include "snapshots/manual_snapshot.hpp"
#include "platform/text/utf8.hpp"

#include "db/snapshot_names.hpp"
#include "db/state.hpp"
#include "snapshots/creation.hpp"
#include "snapshots/snapshot_files.hpp"
#include "snapshots/snapshot_folder.hpp"
#include "snapshots/validation.hpp"

#include <fmt/format.h>


namespace palisor::snapshots {

std::expected<std::string, std::string> make_manual_snapshot(db::DbState& state, const AppHandle& app,
                                                             const SnapshotIo& io) {
  auto folder = ensure_snapshots_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const SnapshotOutcome outcome =
      create_snapshot(state.main_path(), *folder, db::SnapshotKind::manual(), io, app.runtime().stop_token());
  if (outcome.kind != SnapshotOutcome::Kind::Published) return std::unexpected(snapshot_outcome_text(outcome));

  const std::string path_text = outcome.path.string();
  if (!utf8::is_valid(path_text)) return std::unexpected("Invalid path encoding");
  auto valid = validate_backup_file(outcome.path, io.fs);
  if (valid) return path_text;
  // The file already stands under its final name here, so a failed check has to take it away
  // again; the message also tells whether that removal was confirmed.
  return std::unexpected(fmt::format("The backup was written but could not be verified. {}",
                                     remove_invalid_snapshot(outcome.path, valid.error(), io.fs)));
}

}  // namespace palisor::snapshots
