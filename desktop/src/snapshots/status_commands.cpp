#include "snapshots/status_commands.hpp"

#include "core/app_identity.hpp"
#include "db/snapshot_names.hpp"
#include "platform/text/utf8.hpp"
#include "snapshots/backup_fallback.hpp"
#include "snapshots/state_file.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace palisor::snapshots {
namespace {

using command::Answer;
using command::error_text;
using db::parse_snapshot_file_name;
using db::snapshots_dir;

// Bytes of the managed snapshot files in `folder`; entries that cannot be read or whose names are
// no snapshot names count nothing, and a folder that cannot be listed counts 0.
std::uint64_t snapshot_bytes(const std::filesystem::path& folder, fs::FsOps& fs) {
  auto names = fs.list_folder(folder);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    if (!utf8::is_valid(name) || !parse_snapshot_file_name(name)) continue;
    if (auto meta = fs.metadata(folder / name)) total += meta->size;
  }
  return total;
}

// The status record: the state's six members as the state file writes them, the scheduler switch
// resolved (unset means on), then the snapshot bytes and the folder text.
OrderedJson snapshot_status(const SnapshotState& state, std::uint64_t total_bytes, std::string snapshot_dir) {
  OrderedJson status = OrderedJson::parse(serialize_snapshot_state(state));
  status["schedulerEnabled"] = state.scheduler_enabled.value_or(true);
  status["totalBytes"] = total_bytes;
  status["snapshotDir"] = std::move(snapshot_dir);
  return status;
}

command::TextOutcome<OrderedJson> get_snapshot_status(const SnapshotIo& io) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (data_dir) {
    const SnapshotState state = load_snapshot_state_with_fallback(*data_dir, io.fs);
    return snapshot_status(state, snapshot_bytes(*data_dir / "snapshots", io.fs), snapshots_dir(*data_dir));
  }
  // An automatic backup that could not resolve the folder either left its outcome under the empty path.
  const std::optional<FallbackEntry> outcome =
      lock_automatic_backup_fallback().find(std::filesystem::path());
  if (!outcome) return error_text(std::move(data_dir.error()));
  SnapshotState state;
  state.automatic_backup_failure = outcome->failure;
  if (outcome->last_daily.kind == LastDailyOverride::Kind::Time) {
    state.last_daily_unix = outcome->last_daily.time;
  }
  return snapshot_status(state, 0, "");
}

// Applies `change` to the data folder's snapshot state under the state lock; null or the failure text.
command::TextOutcome<void> change_snapshot_state(const SnapshotIo& io, const std::function<void(SnapshotState&)>& change) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) return error_text(std::move(data_dir.error()));
  if (auto saved = update_snapshot_state(*data_dir, change, io); !saved) {
    return error_text(std::move(saved.error()));
  }
  return {};
}

}  // namespace

std::vector<command::CommandSpec> status_commands(SnapshotIo io) {
  using command::Boolean;
  using command::Mode;
  std::vector<command::CommandSpec> list;

  list.push_back(command::make_command("get_snapshot_status", Mode::AtOnce,
                                       [io]() { return get_snapshot_status(io); }));

  list.push_back(command::make_command(
      "set_snapshots_enabled", Mode::AtOnce,
      [io](bool enabled) {
        return change_snapshot_state(io, [enabled](SnapshotState& state) { state.scheduler_enabled = enabled; });
      },
      Boolean{"enabled"}));

  // Only the alert goes: the migration failure and the unprotected version stay as recorded.
  list.push_back(command::make_command("clear_migration_alert", Mode::AtOnce, [io]() {
    return change_snapshot_state(io, [](SnapshotState& state) { state.migration_alert.reset(); });
  }));

  return list;
}

}  // namespace palisor::snapshots
