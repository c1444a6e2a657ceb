/*
 * Exports one managed snapshot as a database keyed with the user's passphrase. The checks and
 * folder lookups come first, each ending the call with its own text, and write_passphrase_copy
 * runs only once they have all passed. It gets the passphrase and destination that the checks
 * answered, not the raw arguments.
 */
#include "backup/snapshot_export.hpp"

#include "backup/passphrase.hpp"
#include "backup/passphrase_copy.hpp"
#include "snapshots/destination_rules.hpp"
#include "snapshots/snapshot_commands.hpp"
#include "snapshots/snapshot_folder.hpp"

#include <fmt/format.h>

namespace palisor::backup {

using command::Answer;
using command::error_text;

command::TextOutcome<void> export_snapshot(const IoPorts& io, std::string& file_name, std::string& dest_path, std::string& passphrase_text,
                                           const std::stop_token& stop) {
  auto passphrase = check_passphrase(passphrase_text);
  if (!passphrase) return error_text(std::move(passphrase.error()));
  // The name is joined to the snapshots folder further down, and operator/ would drop that folder
  // altogether for an absolute name, so the name has to pass first.
  if (auto name_ok = snapshots::check_snapshot_file_name(file_name); !name_ok) {
    return error_text(std::move(name_ok.error()));
  }
  auto folder = snapshots::ensure_snapshots_dir(io);
  if (!folder) return error_text(std::move(folder.error()));
  auto destination = snapshots::validate_destination_path(dest_path, io.fs);
  if (!destination) return error_text(std::move(destination.error()));
  if (auto outside = snapshots::reject_app_data_destination(*destination, io.env); !outside) {
    return error_text(std::move(outside.error()));
  }
  auto records = backup::copy_records_folder(io);
  if (!records) return error_text(std::move(records.error()));
  if (auto written = write_passphrase_copy(*folder / file_name, *destination, *passphrase, *records, io.fs, stop);
      !written) {
    // Only failures of the copy get this prefix; the texts of the checks go out unchanged.
    return error_text(fmt::format("Failed to export snapshot: {}", written.error()));
  }
  return {};
}

}  // namespace palisor::backup
