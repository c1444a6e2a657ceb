#include "startup/ending_note.hpp"

#include "core/json.hpp"
#include "core/owned_folder.hpp"
#include "platform/fs/read_open_file.hpp"
#include "platform/fs/write_file_durably.hpp"
#include "platform/process/process_liveness.hpp"

#include <string>

namespace palisor::startup {

namespace {

constexpr std::size_t kMaxNoteBytes = 64u << 10;

}  // namespace

fs::FsResult<void> write_ending_note(fs::FsOps& files, const std::filesystem::path& data_dir,
                                     const std::vector<std::filesystem::path>& folders) {
  const long pid = process::own_process_id();
  Json note = Json::object();
  note["pid"] = pid;
  note["start"] = process::process_start_token(pid).value_or("");
  note["folders"] = Json::array();
  for (const std::filesystem::path& folder : folders) note["folders"].push_back(folder.string());
  return fs::write_file_durably(files, data_dir / kEndingNoteName,
                                note.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<EndingNote> read_ending_note(fs::FsOps& files, const std::filesystem::path& data_dir) {
  // Read as it was opened: never through a link, never waiting on a FIFO, never more than a note.
  auto file = files.open(data_dir / kEndingNoteName, fs::OpenOptions{.read = true, .write = false, .create = false,
                                                                       .follow_links = false, .non_blocking = true});
  if (!file) return std::nullopt;
  auto kind = files.file_metadata(*file);
  if (!kind || kind->type != fs::FileType::Regular) return std::nullopt;
  auto text = fs::read_open_file(files, *file, kMaxNoteBytes);
  if (!text) return std::nullopt;
  const Json note = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!note.is_object()) return std::nullopt;
  const auto pid = note.find("pid");
  const auto start = note.find("start");
  const auto folders = note.find("folders");
  if (pid == note.end() || !pid->is_number_integer() || start == note.end() || !start->is_string() ||
      start->get<std::string>().empty() || folders == note.end() || !folders->is_array()) {
    return std::nullopt;
  }
  // The writer itself, still there: a later process with its id started later.
  if (process::process_start_token(pid->get<long>()) != start->get<std::string>()) return std::nullopt;
  EndingNote read;
  for (const Json& folder : *folders) {
    if (folder.is_string()) read.folders.emplace_back(folder.get<std::string>());
  }
  return read;
}

void remove_ending_note(fs::FsOps& files, const std::filesystem::path& data_dir) {
  // Only a regular file is a note of the program's: a link of its name stays, with a Warn line.
  auto folder = owned_folder::open_holding_folder(files, data_dir);
  if (!folder) return;
  (void)owned_folder::remove_own_file_at(files, *folder, kEndingNoteName, data_dir / kEndingNoteName,
                                         "palisor_lib::startup");
}

}  // namespace palisor::startup
