#include "db/data_commands.hpp"
#include "app/utf8.hpp"

#include "app/app_identity.hpp"
#include "db/rows.hpp"
#include "db/snapshot_names.hpp"
#include "db/state.hpp"
#include "db/statements.hpp"
#include "platform/fs/write_file_durably.hpp"
#include "snapshots/backup_fallback.hpp"
#include "snapshots/destination_rules.hpp"
#include "snapshots/state_file.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

namespace palisor::db {
namespace {

using command::Answer;
using command::error_text;
using snapshots::os_error_text;
using snapshots::SnapshotIo;
using snapshots::SnapshotState;

// The tables get_db_stats counts, with their keys, in answer order.
constexpr std::array<std::pair<std::string_view, Table>, 8> kCountedTables = {{
    {"students", Table::Students},
    {"sessions", Table::Sessions},
    {"portraits", Table::Portraits},
    {"interventions", Table::Interventions},
    {"plannedObservations", Table::PlannedObservations},
    {"indirectAbcSessions", Table::IndirectAbcSessions},
    {"groups", Table::Groups},
    {"rooms", Table::Rooms},
}};

// The highest recorded schema version, 0 when none is recorded.
std::expected<std::int64_t, SqlError> query_schema_version(Connection& connection) {
  auto statement = connection.prepare_cached("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return single_int64(*statement);
}

bool is_missing(const fs::FsError& error) { return error.error_number() == ENOENT || error.error_number() == ENOTDIR; }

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
  OrderedJson status = OrderedJson::parse(snapshots::serialize_snapshot_state(state));
  status["schedulerEnabled"] = state.scheduler_enabled.value_or(true);
  status["totalBytes"] = total_bytes;
  status["snapshotDir"] = std::move(snapshot_dir);
  return status;
}

Answer get_snapshot_status(const SnapshotIo& io) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (data_dir) {
    const SnapshotState state = snapshots::load_snapshot_state_with_fallback(*data_dir, io.fs);
    return snapshot_status(state, snapshot_bytes(*data_dir / "snapshots", io.fs), snapshots_dir(*data_dir));
  }
  // An automatic backup that could not resolve the folder either left its outcome under the empty path.
  const std::optional<snapshots::FallbackEntry> outcome =
      snapshots::lock_automatic_backup_fallback().find(std::filesystem::path());
  if (!outcome) return error_text(std::move(data_dir.error()));
  SnapshotState state;
  state.automatic_backup_failure = outcome->failure;
  if (outcome->last_daily.kind == snapshots::LastDailyOverride::Kind::Time) {
    state.last_daily_unix = outcome->last_daily.time;
  }
  return snapshot_status(state, 0, "");
}

// Applies `change` to the data folder's snapshot state under the state lock; null or the failure text.
Answer change_snapshot_state(const SnapshotIo& io, const std::function<void(SnapshotState&)>& change) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) return error_text(std::move(data_dir.error()));
  if (auto saved = snapshots::update_snapshot_state(*data_dir, change, io); !saved) {
    return error_text(std::move(saved.error()));
  }
  return OrderedJson(nullptr);
}

}  // namespace

std::optional<std::string> raw_import_size_refusal(std::uint64_t size) {
  if (size == 0) return "Raw data import file is empty.";
  if (size > kRawImportMaxBytes) return "Raw data import file is too large (> 2 GB).";
  return std::nullopt;
}

std::vector<command::CommandSpec> data_commands(SnapshotIo io) {
  using command::Boolean;
  using command::Mode;
  using command::OptionalBoolean;
  using command::State;
  using command::Text;
  std::vector<command::CommandSpec> list;

  // The user's previous file is replaced only by a complete new one (temporary sibling and rename).
  list.push_back(command::make_command(
      "write_raw_data_export", Mode::AtOnce,
      [io](std::string path, std::string payload) -> Answer {
        if (auto outside = snapshots::reject_app_data_destination(std::filesystem::path(path), io.env); !outside) {
          return error_text(std::move(outside.error()));
        }
        auto destination = snapshots::validate_destination_path(path, io.fs);
        if (!destination) return error_text(std::move(destination.error()));
        // The rename would put a plain file in place of a device, a pipe or a folder.
        if (auto existing = io.fs.metadata(*destination); existing && existing->type != fs::FileType::Regular) {
          return error_text("Failed to write raw data export: the destination is not a regular file");
        }
        if (auto written = fs::write_file_durably(io.fs, *destination, payload); !written) {
          return error_text(fmt::format("Failed to write raw data export: {}", os_error_text(written.error())));
        }
        return OrderedJson(nullptr);
      },
      Text{"path"}, Text{"payload"}));

  list.push_back(command::make_command(
      "read_raw_data_import", Mode::AtOnce,
      [io](std::string path) -> Answer {
        auto source = snapshots::validate_destination_path(path, io.fs);
        if (!source) return error_text(std::move(source.error()));
        auto meta = io.fs.metadata(*source);
        if (!meta) return error_text(fmt::format("Cannot read file: {}", os_error_text(meta.error())));
        if (auto refusal = raw_import_size_refusal(meta->size)) return error_text(std::move(*refusal));
        auto bytes = io.fs.read_file(*source);
        if (!bytes) return error_text(fmt::format("Failed to read raw data import: {}", os_error_text(bytes.error())));
        // The file may have grown since its size was read; the limit holds for what was read.
        if (auto refusal = raw_import_size_refusal(bytes->size())) return error_text(std::move(*refusal));
        if (!utf8::is_valid(*bytes)) {
          return error_text("Failed to read raw data import: the file is not valid UTF-8 text");
        }
        return OrderedJson(std::move(*bytes));
      },
      Text{"path"}));

  list.push_back(command::make_command(
      "get_db_schema_version", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool is_demo) -> Answer {
        auto connection = select_connection(*db, is_demo);
        if (!connection) return error_text(std::move(connection.error().message));
        auto version = query_schema_version(**connection);
        if (!version) return error_text(std::move(version.error().message));
        return OrderedJson(*version);
      },
      State<DbState>{}, OptionalBoolean{"isDemo"}));

  list.push_back(command::make_command(
      "get_db_stats", Mode::AtOnce,
      [io](std::shared_ptr<DbState> db) -> Answer {
        OrderedJson stats = OrderedJson::object();
        OrderedJson counts = OrderedJson::object();
        {
          // Always the main database; its lock is held for the query and the counts only.
          auto connection = select_connection(*db, false);
          if (!connection) return error_text(std::move(connection.error().message));
          auto version = query_schema_version(**connection);
          if (!version) return error_text(std::move(version.error().message));
          stats["schemaVersion"] = *version;
          for (const auto& [key, table] : kCountedTables) {
            auto rows = count_table_rows(**connection, table);
            if (!rows) return error_text(std::move(rows.error().message));
            counts[std::string(key)] = *rows;
          }
        }
        auto meta = io.fs.metadata(db->main_path());
        if (meta) {
          stats["fileSizeBytes"] = meta->size;
        } else if (is_missing(meta.error())) {
          stats["fileSizeBytes"] = nullptr;
        } else {
          return error_text(fmt::format("could not stat database file: {}", os_error_text(meta.error())));
        }
        stats["recordCounts"] = std::move(counts);
        return stats;
      },
      State<DbState>{}));

  list.push_back(command::make_command("get_snapshot_status", Mode::AtOnce,
                                       [io]() -> Answer { return get_snapshot_status(io); }));

  list.push_back(command::make_command(
      "set_snapshots_enabled", Mode::AtOnce,
      [io](bool enabled) -> Answer {
        return change_snapshot_state(io, [enabled](SnapshotState& state) { state.scheduler_enabled = enabled; });
      },
      Boolean{"enabled"}));

  // Only the alert goes: the migration failure and the unprotected version stay as recorded.
  list.push_back(command::make_command("clear_migration_alert", Mode::AtOnce, [io]() -> Answer {
    return change_snapshot_state(io, [](SnapshotState& state) { state.migration_alert.reset(); });
  }));

  return list;
}

}  // namespace palisor::db
