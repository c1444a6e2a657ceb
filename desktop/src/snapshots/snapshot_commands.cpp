/*
 * Builds the two snapshot commands and the functions behind them. Creating a snapshot is deferred:
 * the call queues a backup turn and returns, and the completion object is answered later from the
 * job or its stop handler. Listing runs as a task that validates each file with a snapshot name in
 * the folder, sorts the rows and turns them into JSON. The name check does no file access and can
 * be used before a path is built.
 */
#include "snapshots/snapshot_commands.hpp"

#include "core/panic.hpp"
#include "db/snapshot_names.hpp"
#include "platform/text/utf8.hpp"
#include "snapshots/backup_turns.hpp"
#include "snapshots/creation.hpp"
#include "snapshots/manual_snapshot.hpp"
#include "snapshots/snapshot_folder.hpp"
#include "snapshots/validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace palisor::snapshots {
namespace {

using command::Answer;
using command::error_text;

// One row of the list before it is written.
struct RestorableSnapshot {
  std::string file_name;
  std::string kind;
  std::string stamp;
  BackupContents contents;
  std::uint64_t size_bytes = 0;
};

// The keys are part of the answer the web front end reads: the snapshot kind goes out as "class"
// and the stamp as "timestamp", so renaming a struct field must leave these strings alone.
OrderedJson snapshot_row(const RestorableSnapshot& row) {
  OrderedJson value = OrderedJson::object();
  value["fileName"] = row.file_name;
  value["class"] = row.kind;
  value["timestamp"] = row.stamp;
  value["studentCount"] = row.contents.student_count;
  value["sessionCount"] = row.contents.session_count;
  value["schemaVersion"] = row.contents.schema_version;
  value["sizeBytes"] = row.size_bytes;
  return value;
}

// A manual snapshot job that ended abnormally (for example without a database state): reported
// like any failed background job, and answered as a failed task rather than as the command's panic.
std::string failed_snapshot_task_text(const std::exception_ptr& failure) {
  // The report comes first, so the failure is recorded even though the caller receives only the
  // one-line text.
  report_panic(failure);
  return fmt::format("Blocking database task failed: {}", describe_panic(failure).message);
}

// The manual snapshot on the blocking pool once its backup turn has come; a call waiting for its
// turn holds no thread.
void create_snapshot_now(const SnapshotIo& io, const AppHandle& app, const command::Completion<std::string>& done) {
  const std::shared_ptr<db::DbState> state = app.try_state<db::DbState>();
  // No job can be queued without the state, so the answer is given here; the exception is made but
  // not thrown, just to get the same report and wording as a job that failed.
  if (!state) {
    done.answer(error_text(failed_snapshot_task_text(std::make_exception_ptr(std::logic_error(std::string(kNoDbStateForSnapshot))))));
    return;
  }
  take_backup_turn(*state, BackupTurn{
      .app = app,
      .pool = Pool::Blocking,
      .label = "command create_snapshot_now",
      .run =
          [io, app, state, done] {
            // Captured by value because the job runs after this function has returned; the shared
            // pointer keeps the database state alive until then. The catch turns an exception into
            // an answer, so the waiting call is not left without one.
            try {
              done.answer(make_manual_snapshot(*state, app, io));
            } catch (...) {
              done.answer(error_text(failed_snapshot_task_text(std::current_exception())));
            }
          },
      .stopped = [done] { done.answer(error_text(std::string(kSnapshotStopped))); },
  });
}

command::TextOutcome<OrderedJson> list_snapshots(const SnapshotIo& io) {
  auto folder = ensure_snapshots_dir(io);
  if (!folder) return error_text(std::move(folder.error()));
  auto rows = list_restorable_snapshots(*folder, io.fs);
  if (!rows) return error_text(std::move(rows.error()));
  return std::move(*rows);
}

}  // namespace

std::expected<void, std::string> check_snapshot_file_name(std::string_view name) {
  // Separators are refused before parsing, so an accepted name stays directly inside the folder it
  // is joined to; "../x" ends here with the first message.
  if (name.find_first_of("/\\") != std::string_view::npos) return std::unexpected("Invalid snapshot name.");
  if (!db::parse_snapshot_file_name(name)) return std::unexpected("Not a managed snapshot.");
  return {};
}

std::expected<OrderedJson, std::string> list_restorable_snapshots(const std::filesystem::path& folder,
                                                                  fs::FsOps& fs) {
  auto names = fs.list_folder(folder);
  if (!names) return std::unexpected(fmt::format("Cannot read snapshots dir: {}", os_error_text(names.error())));
  std::vector<RestorableSnapshot> rows;
  for (const std::string& name : *names) {
    if (!utf8::is_valid(name)) continue;
    const std::optional<db::SnapshotName> parsed = db::parse_snapshot_file_name(name);
    if (!parsed) continue;
    const std::filesystem::path path = folder / name;
    // The name was checked above, but the folder part can hold other bytes, and the check here
    // covers the joined path.
    if (!utf8::is_valid(path.string())) {
      write_stderr_line(fmt::format("[snapshots] skipping snapshot with non-UTF-8 path: {}", name));
      continue;
    }
    auto metadata = fs.metadata(path);
    if (!metadata) continue;  // gone or unreadable since the listing
    // Each candidate is validated on every listing, so the cost grows with the number and size of
    // snapshots; one that fails is skipped and does not fail the whole list.
    auto contents = validate_backup_file(path, fs);
    if (!contents) {
      write_stderr_line(fmt::format("[snapshots] skipping unrestorable snapshot {}: {}", name, contents.error()));
      continue;
    }
    rows.push_back(RestorableSnapshot{name, std::string(db::snapshot_kind_name(parsed->kind.tag)), parsed->stamp,
                                      *contents, metadata->size});
  }
  // Two snapshots can share a stamp, so the file name decides between them and the order stays the
  // same from one listing to the next.
  std::stable_sort(rows.begin(), rows.end(), [](const RestorableSnapshot& a, const RestorableSnapshot& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.file_name < b.file_name;
  });
  OrderedJson list = OrderedJson::array();
  for (const RestorableSnapshot& row : rows) list.push_back(snapshot_row(row));
  return list;
}

std::vector<command::CommandSpec> snapshot_commands(SnapshotIo io) {
  using command::App;
  using command::Mode;
  std::vector<command::CommandSpec> list;

  // Deferred, because the answer comes only when the backup turn has run or been stopped. The
  // lambda holds its own copy of the I/O ports, which outlives this function.
  list.push_back(command::make_deferred_command(
      "create_snapshot_now",
      [io](command::Completion<std::string> done, AppHandle& app) { create_snapshot_now(io, app, done); }, App{}));

  list.push_back(command::make_command("list_snapshots", Mode::Task, [io]() { return list_snapshots(io); }));
  return list;
}

}  // namespace palisor::snapshots
