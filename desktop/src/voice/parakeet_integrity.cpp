/*
 * Derives, writes and checks the record that vouches for a downloaded model folder, and moves
 * staged downloads to their final place. The catalogue entry is the single source: the writer
 * stores the record derived from it, and the check compares the stored record with a fresh
 * derivation, so a changed revision, size or digest makes an older folder fail. Neither side
 * hashes the files, so the record may be written only once their digests have been checked.
 * Publishing a folder runs the check first, then clears the final path, then renames.
 */
#include "voice/parakeet_integrity.hpp"

#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "voice/voice_model_presence.hpp"

#include <algorithm>
#include <optional>

namespace palisor::voice {
namespace {

constexpr std::uint64_t kMaxRecordBytes = 1 << 20;
constexpr std::string_view kLogTarget = "palisor_lib::model_manager";

// The type is tested first because get would throw on a number or null, while bad content in a
// record is reported by an empty result.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::uint64_t> size_of(const Json& value) {
  if (!value.is_number_unsigned()) {
    // A signed value counts too when it is not negative; the sign is tested before the conversion,
    // which would turn -1 into a huge size.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
  }
  return value.get<std::uint64_t>();
}

// The values of an object's named members (others ignored), or of an array of exactly that many.
std::optional<std::vector<const Json*>> fields(const Json& value, std::initializer_list<std::string_view> names) {
  // The pointers lead into `value`, which must outlive them. They follow the order of `names` for
  // both forms, so read_record can pick members by position.
  std::vector<const Json*> out;
  if (value.is_array()) {
    if (value.size() != names.size()) return std::nullopt;
    for (const auto& item : value) out.push_back(&item);
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto name : names) {
    auto found = value.find(std::string(name));
    if (found == value.end()) return std::nullopt;
    out.push_back(&*found);
  }
  return out;
}

std::optional<ParakeetIntegrity> read_record(std::string_view text) {
  // Only white space may surround the value; the JSON parser would pass over a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // With a repeated key it would be unclear which value counts, so such a record is refused.
  auto parsed = parse_json(text, JsonParseOptions{.refuse_duplicates = true});
  if (!parsed) return std::nullopt;
  auto top = fields(*parsed, {"revision", "artifacts"});
  if (!top) return std::nullopt;
  ParakeetIntegrity record;
  auto revision = text_of(*(*top)[0]);
  if (!revision || !(*top)[1]->is_array()) return std::nullopt;
  record.revision = std::move(*revision);
  for (const auto& item : *(*top)[1]) {
    auto parts = fields(item, {"filename", "size_bytes", "sha256"});
    if (!parts) return std::nullopt;
    auto name = text_of(*(*parts)[0]);
    auto size = size_of(*(*parts)[1]);
    auto digest = text_of(*(*parts)[2]);
    if (!name || !size || !digest) return std::nullopt;
    record.artifacts.push_back({std::move(*name), *size, std::move(*digest)});
  }
  return record;
}

}  // namespace

// The returned predicate keeps a reference to `entry`, so the entry must outlive it.
owned_folder::OwnNames model_folder_names(const VoiceModelSpec& entry) {
  return [&entry](std::string_view name) {
    // The record's name belongs to the download only for a model that is a folder; beside a
    // single-file model, a file of that name counts as foreign and is not removed.
    if (entry.export_dir && name == kIntegrityRecordName) return true;
    return std::any_of(entry.artifacts.begin(), entry.artifacts.end(),
                       [&](const VoiceModelArtifact& file) { return artifact_file_name(file.filename) == name; });
  };
}

// The id must stay in the catalogue: the lookup's result is dereferenced as it is, and the default
// arguments of the record functions rely on it.
const VoiceModelSpec& parakeet_entry() { return *find_voice_model("parakeet-tdt-v2-int8"); }

ParakeetIntegrity expected_parakeet_integrity(const VoiceModelSpec& entry) {
  // The artifacts keep the catalogue's order, which verify_parakeet_export depends on when it
  // compares.
  ParakeetIntegrity record{entry.revision, {}};
  for (const auto& file : entry.artifacts)
    record.artifacts.push_back({std::string(artifact_file_name(file.filename)), file.size_bytes, file.sha256});
  return record;
}

std::string parakeet_integrity_text(const ParakeetIntegrity& record) {
  OrderedJson document = OrderedJson::object();
  document["revision"] = record.revision;
  document["artifacts"] = OrderedJson::array();
  for (const auto& file : record.artifacts) {
    OrderedJson item = OrderedJson::object();
    item["filename"] = file.filename;
    item["size_bytes"] = file.size_bytes;
    item["sha256"] = file.sha256;
    document["artifacts"].push_back(std::move(item));
  }
  return document.dump(2);
}

std::expected<void, std::string> write_parakeet_integrity(const std::filesystem::path& folder,
                                                          const VoiceModelSpec& entry, fs::FsOps& files) {
  std::string text;
  // dump throws on text that is not valid UTF-8. Building the text before the file is opened means
  // such a failure leaves an existing record untouched.
  try {
    text = parakeet_integrity_text(expected_parakeet_integrity(entry));
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(std::string("serialize Parakeet integrity marker: ") + failure.what());
  }
  auto fail = [](const fs::FsError& error) {
    return std::unexpected("write Parakeet integrity marker: " + os_error_text(error));
  };
  fs::OpenOptions options;
  // Without truncation, a longer earlier record would leave its tail after the new text, and the
  // file would no longer parse.
  options.truncate = true;
  options.follow_links = false;
  auto file = files.open(folder / kIntegrityRecordName, options);
  if (!file) return fail(file.error());
  // Set explicitly because a file that already stood there keeps its old mode when it is opened.
  if (auto mode = files.set_file_mode(*file, 0600); !mode) return fail(mode.error());
  if (auto written = files.write_all(*file, text); !written) return fail(written.error());
  // Flushed before success is reported, so that a folder published afterwards does not carry a
  // record that is still only in memory.
  if (auto synced = files.sync_file(*file); !synced) return fail(synced.error());
  // Closing can report a write that failed late, so its result counts as well.
  if (auto closed = files.close(*file); !closed) return fail(closed.error());
  return {};
}

bool verify_parakeet_export(const std::filesystem::path& folder, const VoiceModelSpec& entry, fs::FsOps& files) {
  // The record is a few hundred bytes; a far larger file is not one, and is not read into memory.
  auto size = files.metadata(folder / kIntegrityRecordName);
  if (!size || size->size > kMaxRecordBytes) return false;
  auto text = files.read_file(folder / kIntegrityRecordName);
  if (!text) return false;
  auto record = read_record(*text);
  // The comparison heeds order as well as content: the right artifacts listed in another order
  // fail.
  if (!record || *record != expected_parakeet_integrity(entry)) return false;
  // The sizes are measured on disk, since a matching record says nothing about a file deleted or
  // cut short after it was written.
  for (const auto& file : entry.artifacts)
    if (!file_has_size(folder / artifact_file_name(file.filename), file.size_bytes, files)) return false;
  return true;
}

std::expected<void, std::string> publish_parakeet_export(const std::filesystem::path& staged,
                                                         const std::filesystem::path& final_folder,
                                                         const VoiceModelSpec& entry, fs::FsOps& files) {
  // Checked before the final folder is touched, so a bad staged export never costs the user the
  // one already in place.
  if (!verify_parakeet_export(staged, entry, files))
    return std::unexpected("Parakeet export is incomplete or lacks verified integrity metadata");
  if (files.link_metadata(final_folder)) {
    // The voice-model folder is the user's choice: only what the model's download put there goes.
    auto parent = owned_folder::open_holding_folder(files, final_folder.parent_path());
    if (!parent) return std::unexpected("remove incomplete Parakeet export: " + os_error_text(parent.error()));
    std::string left;
    auto removed = owned_folder::remove_own_folder_at(files, *parent, final_folder.filename().string(),
                                                      model_folder_names(entry), final_folder, kLogTarget, &left);
    if (!removed) return std::unexpected("remove incomplete Parakeet export: " + os_error_text(removed.error()));
    // No error but false means that something other than the download's own files was found;
    // `left` then says what, and nothing is renamed over it.
    if (!*removed) return std::unexpected("remove incomplete Parakeet export: " + left);
  }
  if (auto moved = files.rename(staged, final_folder); !moved)
    return std::unexpected("publish verified Parakeet export: " + os_error_text(moved.error()));
  (void)files.sync_folder(final_folder.parent_path());
  // Success even if the flush above failed, because the export already stands at its final path.
  return {};
}

// Takes the staged file as already checked: unlike publish_parakeet_export, it looks at neither
// size nor digest.
std::expected<void, std::string> publish_model_file(const std::filesystem::path& staged,
                                                    const std::filesystem::path& target, fs::FsOps& files) {
  if (auto made = files.create_folders(target.parent_path(), 0700); !made)
    return std::unexpected("create model directory: " + os_error_text(made.error()));
  if (files.link_metadata(target)) {
    // Only a regular file there is an earlier download's: a link or a folder stays as it is.
    std::string left;
    auto removed = owned_folder::remove_own_file(files, target, kLogTarget, &left);
    if (!removed) return std::unexpected("remove invalid model artifact: " + os_error_text(removed.error()));
    if (!*removed) return std::unexpected("remove invalid model artifact: " + left);
  }
  if (auto moved = files.rename(staged, target); !moved)
    return std::unexpected("publish verified model artifact: " + os_error_text(moved.error()));
  (void)files.sync_folder(target.parent_path());
  return {};
}

}  // namespace palisor::voice
