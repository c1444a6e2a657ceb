#include "backup/commands.hpp"

#include "backup/passphrase.hpp"
#include "backup/passphrase_copy.hpp"
#include "backup/snapshot_export.hpp"
#include "core/secret_argument.hpp"
#include "db/checkpoint.hpp"
#include "db/file_pin.hpp"
#include "db/state.hpp"
#include "snapshots/backup_turns.hpp"
#include "snapshots/destination_rules.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

namespace palisor::backup {
namespace {

using command::Answer;
using command::error_text;

// Whether both paths resolve to the same file; a path that does not resolve (a new destination)
// is never the live database.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error_a;
  std::error_code error_b;
  const std::filesystem::path resolved_a = std::filesystem::canonical(a, error_a);
  const std::filesystem::path resolved_b = std::filesystem::canonical(b, error_b);
  return !error_a && !error_b && resolved_a == resolved_b;
}

// The destination checked by the path rules, whose messages pass unchanged.
std::expected<std::filesystem::path, std::string> check_backup_destination(const IoPorts& io, std::string& path) {
  auto destination = snapshots::validate_destination_path(path, io.fs);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (auto outside = snapshots::reject_app_data_destination(*destination, io.env); !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  return std::move(*destination);
}

// The backup itself, in its backup turn. Under the main connection's lock: the checkpoint, the
// live-database check and the pin that keeps the file as it stood then; the lock goes before the
// copy reaches the destination, so every command is served meanwhile. The pin goes once the
// bytes are read, before the re-key.
command::TextOutcome<void> copy_live_database(const IoPorts& io, db::DbState& state,
                                              const std::filesystem::path& destination,
                                              const db::SecretText& passphrase, const std::stop_token& stop) {
  std::optional<db::FilePin> pin;
  {
    auto connection = db::select_connection(state, false);
    if (!connection) return error_text(std::move(connection.error().message));
    if (auto checkpointed = db::checkpoint_truncate(**connection); !checkpointed) {
      return error_text(std::move(checkpointed.error()));
    }
    if (same_file(state.main_path(), destination)) {
      return error_text(
          "That is the database Palisor is using right now. Choose a different file or folder for the backup.");
    }
    auto pinned = db::FilePin::take(state.main_path());
    if (!pinned) return error_text(fmt::format("Failed to copy database: Failed to read the database: {}", pinned.error()));
    pin.emplace(std::move(*pinned));
  }
  auto records = copy_records_folder(io);
  if (!records) return error_text(std::move(records.error()));
  if (auto written = write_passphrase_copy(state.main_path(), destination, passphrase, *records, io.fs, stop,
                                           [&pin] { pin->release(); });
      !written) {
    return error_text(fmt::format("Failed to copy database: {}", written.error()));
  }
  return {};
}

std::string stopped_backup_text() { return fmt::format("Failed to copy database: {}", kCopyStopped); }

}  // namespace

std::vector<command::CommandSpec> backup_commands(IoPorts io) {
  using command::Mode;
  using command::Secret;
  using command::State;
  using command::Text;
  std::vector<command::CommandSpec> list;
  // The passphrase is moved out of the arguments; check_passphrase wipes the body's string.
  // The checks run at once; the copy waits for its backup turn without a thread and then runs on
  // a worker (snapshots/backup_turns.hpp).
  list.push_back(command::make_deferred_command(
      "backup_database",
      [io](command::Completion<void> done, std::shared_ptr<db::DbState> state, AppHandle& app, std::string&& path,
           std::string&& passphrase_text) {
        auto passphrase = check_passphrase(passphrase_text);
        if (!passphrase) return (void)done.answer(std::unexpected(std::move(passphrase.error())));
        auto destination = check_backup_destination(io, path);
        if (!destination) return (void)done.answer(std::unexpected(std::move(destination.error())));
        auto held = std::make_shared<db::SecretText>(std::move(*passphrase));  // wiped with the last copy
        snapshots::take_backup_turn(*state, snapshots::BackupTurn{
            .app = app,
            .pool = Pool::Worker,
            .label = "command backup_database",
            .run =
                [io, state, done, held, destination = std::move(*destination), stop = app.runtime().stop_token()] {
                  done.answer(copy_live_database(io, *state, destination, *held, stop));
                },
            .stopped = [done] { done.answer(std::unexpected(stopped_backup_text())); },
        });
      },
      State<db::DbState>{}, command::App{}, command::PathText{"path"}, Secret{"passphrase"}));
  list.push_back(command::make_command(
      "export_snapshot", Mode::Task,
      [io](AppHandle& app, std::string&& file_name, std::string&& dest_path, std::string&& passphrase) {
        return export_snapshot(io, file_name, dest_path, passphrase, app.runtime().stop_token());
      },
      command::App{}, command::PathText{"fileName"}, command::PathText{"destPath"}, Secret{"passphrase"}));
  return list;
}

}  // namespace palisor::backup
