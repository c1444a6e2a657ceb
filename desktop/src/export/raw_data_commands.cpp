#include "export/raw_data_commands.hpp"

#include "platform/fs/write_file_durably.hpp"
#include "platform/text/utf8.hpp"
#include "snapshots/destination_rules.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace palisor::exports {

using command::Answer;
using command::error_text;

std::optional<std::string> raw_import_size_refusal(std::uint64_t size) {
  if (size == 0) return "Raw data import file is empty.";
  if (size > kRawImportMaxBytes) return "Raw data import file is too large (> 2 GB).";
  return std::nullopt;
}

std::vector<command::CommandSpec> raw_data_commands(IoPorts io) {
  using command::Mode;
  using command::Text;
  std::vector<command::CommandSpec> list;

  // Both reach a file the user chose, which may hang (a stick, a share): on the blocking pool, so
  // neither the window nor the exit waits for it.
  list.push_back(command::make_command(
      "write_raw_data_export", Mode::TaskBlocking,
      [io](std::string path, std::string payload) -> command::TextOutcome<void> {
        if (auto outside = snapshots::reject_app_data_destination(std::filesystem::path(path), io.env); !outside) {
          return error_text(std::move(outside.error()));
        }
        auto destination = snapshots::validate_destination_path(path, io.fs);
        if (!destination) return error_text(std::move(destination.error()));
        // The text may name a link into the data folder: the resolved place is checked as well.
        if (auto outside = snapshots::reject_app_data_destination(*destination, io.env); !outside) {
          return error_text(std::move(outside.error()));
        }
        // The rename would put a plain file in place of a device, a pipe or a folder.
        if (auto existing = io.fs.metadata(*destination); existing && existing->type != fs::FileType::Regular) {
          return error_text("Failed to write raw data export: the destination is not a regular file");
        }
        if (auto written = fs::write_file_durably(io.fs, *destination, payload); !written) {
          return error_text(fmt::format("Failed to write raw data export: {}", os_error_text(written.error())));
        }
        return {};
      },
      command::PathText{"path"}, Text{"payload"}));

  list.push_back(command::make_command(
      "read_raw_data_import", Mode::TaskBlocking,
      [io](std::string path) -> command::TextOutcome<std::string> {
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
        return std::string(std::move(*bytes));
      },
      command::PathText{"path"}));

  return list;
}

}  // namespace palisor::exports
