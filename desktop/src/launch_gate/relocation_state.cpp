/*
 * Reads and writes the small JSON file that holds the relocation state. Parsing is strict and all
 * or nothing, while loading is lenient: it turns a missing, unreadable or malformed file into a
 * default state, so its callers have no error to handle. Changing the state means loading it,
 * editing the value and saving it whole. Nothing here locks the file, so callers must keep such
 * cycles from overlapping.
 */
#include "launch_gate/relocation_state.hpp"

#include "core/json.hpp"
#include "core/semver.hpp"
#include "platform/fs/write_file_durably.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor::launch_gate {
namespace {

template <class T>
using Read = std::expected<T, std::string>;

// A missing key gives the fallback, but a null fails, unlike in read_text.
Read<bool> read_flag(const Json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return std::unexpected(fmt::format("`{}` is not a boolean", key));
  return it->get<bool>();
}

// A missing key and a null both mean none, which lets the nulls written by
// serialize_relocation_state read back unchanged.
Read<std::optional<std::string>> read_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

OrderedJson text_or_null(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

}  // namespace

std::expected<RelocationState, std::string> parse_relocation_state(std::string_view bytes) {
  // Only a repeated member that is read makes the file ambiguous; others are skipped anyway.
  auto json = parse_json(bytes, JsonParseOptions{.refuse_duplicates_of = {"firstLaunchAsked", "askOnLaunch",
                                                                          "pendingUpdate", "launchSkippedFor",
                                                                          "openBlockedFor", "oldCopyNoteShown"}});
  if (!json) return std::unexpected(std::move(json.error()));
  if (!json->is_object()) return std::unexpected("the relocation state is not a JSON object");
  const Json& o = *json;
  RelocationState state;
  // Members are checked in this order and the first bad one decides the message. With
  // "askOnLaunch": 1 the result is "`askOnLaunch` is not a boolean", and the valid members are
  // dropped with it.
  auto first = read_flag(o, "firstLaunchAsked", false);
  if (!first) return std::unexpected(std::move(first.error()));
  auto ask = read_flag(o, "askOnLaunch", false);
  if (!ask) return std::unexpected(std::move(ask.error()));
  auto pending = read_text(o, "pendingUpdate");
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto skipped = read_text(o, "launchSkippedFor");
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  auto blocked = read_text(o, "openBlockedFor");
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  auto note = read_flag(o, "oldCopyNoteShown", false);
  if (!note) return std::unexpected(std::move(note.error()));
  // Filled only after every member has passed, so a half-read state never leaves the function.
  state.first_launch_asked = *first;
  state.ask_on_launch = *ask;
  state.pending_update = std::move(*pending);
  state.launch_skipped_for = std::move(*skipped);
  state.open_blocked_for = std::move(*blocked);
  state.old_copy_note_shown = *note;
  return state;
}

// Writes all six members on each save, absent texts as null. The keys must match those in
// parse_relocation_state, both in its reads and in its duplicate list. Members the parser does not
// know are not carried over, so the next save drops them from the file.
std::string serialize_relocation_state(const RelocationState& state) {
  OrderedJson out = OrderedJson::object();
  out["firstLaunchAsked"] = state.first_launch_asked;
  out["askOnLaunch"] = state.ask_on_launch;
  out["pendingUpdate"] = text_or_null(state.pending_update);
  out["launchSkippedFor"] = text_or_null(state.launch_skipped_for);
  out["openBlockedFor"] = text_or_null(state.open_blocked_for);
  out["oldCopyNoteShown"] = state.old_copy_note_shown;
  return write_json(out);
}

// The reason for a failed read or parse is discarded here; a caller cannot tell a default state
// from a stored one.
RelocationState load_relocation_state(const std::filesystem::path& folder, fs::FsOps& fs) {
  auto bytes = fs.read_file(folder / kRelocationStateFile);
  if (!bytes) return {};
  auto state = parse_relocation_state(*bytes);
  return state ? std::move(*state) : RelocationState{};
}

fs::FsResult<void> save_relocation_state(const RelocationState& state, const std::filesystem::path& folder,
                                         fs::FsOps& fs) {
  // Replaces the content as a whole from the given state, and passes a write failure on to the
  // caller.
  return fs::write_file_durably(fs, folder / kRelocationStateFile, serialize_relocation_state(state));
}

// Parses the version and prints it again, so the stored text has the parser's own spelling and not
// the caller's. Text that does not parse is quoted in the error.
std::expected<std::string, std::string> normalize_version(std::string_view text) {
  auto version = Semver::parse(text);
  if (!version) return std::unexpected(fmt::format("not a version: {}", text));
  return version->to_string();
}

}  // namespace palisor::launch_gate
