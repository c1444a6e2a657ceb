/*
 * Reads, changes and writes the small JSON file that holds the snapshot state. Parsing goes
 * through typed field readers that return the first error as text, while writing builds the object
 * in a fixed key order. An update holds one process-wide mutex over the whole read, change and
 * save, keeps a damaged file aside first, and skips the write when nothing changed. Saving goes
 * through a temporary file in the same folder, a flush, a rename and a second flush.
 */
#include "snapshots/state_file.hpp"

#include "core/json.hpp"
#include "core/logging.hpp"
#include "snapshots/snapshot_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <limits>

namespace palisor::snapshots {
namespace {

// Tested at the very start of parsing, so a file with this prefix counts as damaged and is kept
// aside by the next update.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

template <class T>
using Read = std::expected<T, std::string>;

// The member's value, or null when the key is missing or its value is null (both mean absent).
const Json* present_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Read<const Json*> required_member(const Json& object, const char* key) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  return value;
}

Read<std::uint64_t> as_unsigned(const Json& value, const char* key) {
  // Non-negative integers parse as unsigned; a float (fraction, exponent, overflow) is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Covers a non-negative value that is stored as a signed integer; the sign is checked before the
  // cast because -1 would turn into the largest unsigned value.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::unexpected(fmt::format("`{}` is not an unsigned 64-bit integer", key));
}

Read<std::int64_t> as_signed(const Json& value, const char* key) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // The limit is tested before the cast: 9223372036854775807 is accepted, while
    // 9223372036854775808 falls through to the error below.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::unexpected(fmt::format("`{}` is not a signed 64-bit integer", key));
}

Read<std::string> as_string(const Json& value, const char* key) {
  if (!value.is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return value.get<std::string>();
}

Read<bool> as_bool(const Json& value, const char* key) {
  if (!value.is_boolean()) return std::unexpected(fmt::format("`{}` is not a boolean", key));
  return value.get<bool>();
}

// Has the same shape as the other converters, but returns a pointer into `value` and copies
// nothing.
Read<const Json*> as_object(const Json& value, const char* key) {
  if (!value.is_object()) return std::unexpected(fmt::format("`{}` is not an object", key));
  return &value;
}

// An optional member read with `convert`; absent stays absent.
template <class T, class Convert>
Read<std::optional<T>> optional_field(const Json& object, const char* key, Convert convert) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return std::optional<T>();
  auto converted = convert(*value, key);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<T>(std::move(*converted));
}

template <class T, class Convert>
Read<T> required_field(const Json& object, const char* key, Convert convert) {
  auto value = required_member(object, key);
  if (!value) return std::unexpected(std::move(value.error()));
  return convert(**value, key);
}

// Returns from the function that uses it on the first error, which a helper function could not do.
// The expression is evaluated once, and the do-while makes the macro a single statement. It needs
// an enclosing function whose return type accepts an unexpected string.
#define PALISOR_TRY_ASSIGN(target, expression)                          \
  do {                                                                  \
    auto palisor_read = (expression);                                   \
    if (!palisor_read) return std::unexpected(std::move(palisor_read.error())); \
    (target) = std::move(*palisor_read);                                \
  } while (false)

// All three members are required, so one missing member makes the whole state invalid, not just
// this record. The error names the inner key alone, for example "missing field `atUnix`".
Read<AutomaticBackupFailure> read_failure(const Json& value, const char* key) {
  auto object = as_object(value, key);
  if (!object) return std::unexpected(std::move(object.error()));
  AutomaticBackupFailure failure;
  PALISOR_TRY_ASSIGN(failure.occurrence_id, required_field<std::string>(**object, "occurrenceId", as_string));
  PALISOR_TRY_ASSIGN(failure.at_unix, required_field<std::uint64_t>(**object, "atUnix", as_unsigned));
  PALISOR_TRY_ASSIGN(failure.reason, required_field<std::string>(**object, "reason", as_string));
  return failure;
}

// The versions and the counts are read as signed, the time as unsigned. Only the table and the
// invariant may be absent; a null there reads the same as a missing key.
Read<MigrationAlert> read_alert(const Json& value, const char* key) {
  auto object = as_object(value, key);
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& o = **object;
  MigrationAlert alert;
  PALISOR_TRY_ASSIGN(alert.from_version, required_field<std::int64_t>(o, "fromVersion", as_signed));
  PALISOR_TRY_ASSIGN(alert.to_version, required_field<std::int64_t>(o, "toVersion", as_signed));
  PALISOR_TRY_ASSIGN(alert.app_latest_migration, required_field<std::int64_t>(o, "appLatestMigration", as_signed));
  PALISOR_TRY_ASSIGN(alert.students_before, required_field<std::int64_t>(o, "studentsBefore", as_signed));
  PALISOR_TRY_ASSIGN(alert.students_after, required_field<std::int64_t>(o, "studentsAfter", as_signed));
  PALISOR_TRY_ASSIGN(alert.sessions_before, required_field<std::int64_t>(o, "sessionsBefore", as_signed));
  PALISOR_TRY_ASSIGN(alert.sessions_after, required_field<std::int64_t>(o, "sessionsAfter", as_signed));
  PALISOR_TRY_ASSIGN(alert.affected_table, optional_field<std::string>(o, "affectedTable", as_string));
  PALISOR_TRY_ASSIGN(alert.affected_invariant, optional_field<std::string>(o, "affectedInvariant", as_string));
  PALISOR_TRY_ASSIGN(alert.at_unix, required_field<std::uint64_t>(o, "atUnix", as_unsigned));
  return alert;
}

// Absent values are written as null instead of being left out; present_member reads null as
// absent, so an empty optional comes back empty.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson failure_json(const AutomaticBackupFailure& failure) {
  OrderedJson out = OrderedJson::object();
  out["occurrenceId"] = failure.occurrence_id;
  out["atUnix"] = failure.at_unix;
  out["reason"] = failure.reason;
  return out;
}

// The keys must match those in read_alert one for one: a required key renamed only here would make
// the next load treat the file as damaged.
OrderedJson alert_json(const MigrationAlert& alert) {
  OrderedJson out = OrderedJson::object();
  out["fromVersion"] = alert.from_version;
  out["toVersion"] = alert.to_version;
  out["appLatestMigration"] = alert.app_latest_migration;
  out["studentsBefore"] = alert.students_before;
  out["studentsAfter"] = alert.students_after;
  out["sessionsBefore"] = alert.sessions_before;
  out["sessionsAfter"] = alert.sessions_after;
  out["affectedTable"] = or_null(alert.affected_table);
  out["affectedInvariant"] = or_null(alert.affected_invariant);
  out["atUnix"] = alert.at_unix;
  return out;
}

// What the state file holds: a state (default when there is none), and whether the file exists
// with content that is not a valid state (then `why` says what is wrong).
struct StateFileReading {
  SnapshotState state;
  bool damaged = false;  // the bytes were read and are not a valid state
  std::string why;
  std::string bytes;     // the damaged bytes, for a copy when no hard link can be made
  bool valid = false;    // the file was read and holds a valid state
};

// Only the four JSON whitespace characters count as blank; empty input is blank too, since nothing
// is found in it.
bool is_blank(std::string_view bytes) { return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos; }

StateFileReading read_state_file(const std::filesystem::path& folder, fs::FsOps& fs) {
  // A file that cannot be read reads as the default state; the save that follows answers the
  // system's error if the file is still in its way.
  auto bytes = fs.read_file(folder / kStateFileName);
  if (!bytes) return {};
  // Parsing comes before the blank test, so a blank file does fail to parse but is then reported
  // as plain absence, not as damage.
  auto parsed = parse_snapshot_state(*bytes);
  if (parsed) return {std::move(*parsed), false, {}, {}, true};
  // An empty or blank file holds nothing worth keeping.
  if (is_blank(*bytes)) return {};
  return {SnapshotState{}, true, std::move(parsed.error()), std::move(*bytes)};
}

// Writes `bytes` to a new file `kept` (never replacing one) and flushes it.
fs::FsResult<void> copy_damaged_bytes(const std::filesystem::path& kept, std::string_view bytes, fs::FsOps& fs) {
  // Exclusive creation fails if the name is already taken. The early return below then leaves that
  // other file alone, because the clean-up further down runs only for a file created here.
  auto file = fs.open(kept, fs::OpenOptions{.write = true, .create = true, .exclusive = true, .mode = 0600});
  if (!file) return std::unexpected(file.error());
  auto written = fs.write_all(*file, bytes);
  // Each step runs only if the one before it succeeded, so `written` ends up holding the first
  // error. A partial copy is removed, so what stays under this name is complete.
  if (written) written = fs.sync_file(*file);
  if (written) written = fs.close(*file);
  if (!written) (void)fs.remove(kept);
  return written;
}

// Keeps the damaged state file's bytes under a second name beside it (a hard link, else a copy),
// so the save that follows replaces only the original name. When neither can be made, says so
// on standard error and in the log; the save goes ahead all the same.
void keep_damaged_state_file(const std::filesystem::path& folder, const StateFileReading& reading,
                             const SnapshotIo& io) {
  const std::filesystem::path original = folder / kStateFileName;
  // Time, process id and counter together keep the names apart, so several damaged files can stand
  // side by side.
  const std::filesystem::path kept =
      folder / fmt::format("snapshot-state.damaged-{}-{}-{}.json", now_unix_secs(io.clock), process_id_text(),
                           next_process_counter());
  // A link is enough because the save renames a new file over the original name and does not write
  // into the old one; the old content lives on under the second name.
  auto linked = io.fs.hard_link(original, kept);
  if (!linked) {
    if (auto copied = copy_damaged_bytes(kept, reading.bytes, io.fs); !copied) {
      const std::string text = fmt::format(
          "{} is not a valid state ({}) and could not be kept aside ({}; {}); writing a new state over it",
          original.string(), reading.why, os_error_text(linked.error()), os_error_text(copied.error()));
      write_stderr_line("[snapshots] " + text);
      logging::warn("palisor_lib::snapshots", "{}", text);
      return;
    }
  }
  write_stderr_line(fmt::format("[snapshots] {} is not a valid state ({}); kept it as {} before writing a new state",
                                original.string(), reading.why, kept.string()));
}

// A function-local static is created on first use, safely even with several threads. The mutex is
// shared by all folders and guards this process only.
std::mutex& state_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Reads untrusted text strictly: duplicate keys, nesting beyond 127 levels and anything but an
// object at the top are refused. Members with other names are not looked at, and since saving
// writes just the known ones, they are gone after the next save. An empty object is valid and
// gives a state with every optional absent.
std::expected<SnapshotState, std::string> parse_snapshot_state(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) return std::unexpected("the file begins with a byte-order mark");
  auto json = parse_json(bytes, JsonParseOptions{.max_depth = 127, .refuse_duplicates = true});
  if (!json) return std::unexpected(std::move(json.error()));
  if (!json->is_object()) return std::unexpected("the state is not a JSON object");
  const Json& o = *json;
  SnapshotState state;
  PALISOR_TRY_ASSIGN(state.last_daily_unix, optional_field<std::uint64_t>(o, "lastDailyUnix", as_unsigned));
  PALISOR_TRY_ASSIGN(state.scheduler_enabled, optional_field<bool>(o, "schedulerEnabled", as_bool));
  PALISOR_TRY_ASSIGN(state.automatic_backup_failure,
                     optional_field<AutomaticBackupFailure>(o, "automaticBackupFailure", read_failure));
  PALISOR_TRY_ASSIGN(state.migration_alert, optional_field<MigrationAlert>(o, "migrationAlert", read_alert));
  PALISOR_TRY_ASSIGN(state.unprotected_migration_version,
                     optional_field<std::int64_t>(o, "unprotectedMigrationVersion", as_signed));
  PALISOR_TRY_ASSIGN(state.migration_failure, optional_field<std::string>(o, "migrationFailure", as_string));
  return state;
}

#undef PALISOR_TRY_ASSIGN

// Every top-level key is always written, with null for an absent value, in the order of the
// assignments. A new field needs a line here and one in parse_snapshot_state, or it would be lost
// between runs.
std::string serialize_snapshot_state(const SnapshotState& state) {
  OrderedJson out = OrderedJson::object();
  out["lastDailyUnix"] = or_null(state.last_daily_unix);
  out["schedulerEnabled"] = or_null(state.scheduler_enabled);
  out["automaticBackupFailure"] =
      state.automatic_backup_failure ? failure_json(*state.automatic_backup_failure) : OrderedJson(nullptr);
  out["migrationAlert"] = state.migration_alert ? alert_json(*state.migration_alert) : OrderedJson(nullptr);
  out["unprotectedMigrationVersion"] = or_null(state.unprotected_migration_version);
  out["migrationFailure"] = or_null(state.migration_failure);
  // Texts can carry path bytes that are not UTF-8; they become U+FFFD so the file always reads back.
  return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Takes no lock and does not tell a damaged file from a missing one: both give the default state.
// A load during a save finds the old or the new file, because the rename swaps them in one step.
SnapshotState load_snapshot_state(const std::filesystem::path& folder, fs::FsOps& fs) {
  return read_state_file(folder, fs).state;
}

// Does not take the state mutex itself, so a caller that first read the state must hold it across
// both calls, or a change made in between would be overwritten.
std::expected<void, std::string> save_snapshot_state(const std::filesystem::path& folder, const SnapshotState& state,
                                                     fs::FsOps& fs) {
  const std::string text = serialize_snapshot_state(state);
  const std::filesystem::path target = folder / kStateFileName;
  // The temporary file lies in the target's folder because a rename works only within one file
  // system.
  const std::filesystem::path temp = folder / temp_sibling_name(kStateFileName);
  // Removes the temporary file on each failed step up to the rename, so the target still holds its
  // earlier content when this error is answered.
  auto fail = [&](const fs::FsError& error) -> std::expected<void, std::string> {
    (void)fs.remove(temp);
    return std::unexpected(os_error_text(error));
  };

  auto file = fs.open(temp, fs::OpenOptions{.write = true, .create = true, .truncate = true, .mode = 0600});
  if (!file) return fail(file.error());
  if (auto written = fs.write_all(*file, text); !written) return fail(written.error());
  // The content is flushed before the rename; otherwise a power loss could leave the final name
  // pointing to an empty or partial file.
  if (auto synced = fs.sync_file(*file); !synced) return fail(synced.error());
  if (auto closed = fs.close(*file); !closed) return fail(closed.error());
  if (auto renamed = fs.rename(temp, target); !renamed) return fail(renamed.error());
  // The rename has already happened, so an error from here means that the new state is in place
  // but may not survive a power loss.
  return flush_published_file(target, fs);
}

SnapshotStateGuard lock_snapshot_state() { return SnapshotStateGuard(state_file_mutex()); }

// The mutex is held while `change` runs and is not recursive, so `change` must not call this
// function or lock_snapshot_state. The same holds for a caller that already has the guard.
std::expected<void, std::string> update_snapshot_state(const std::filesystem::path& folder,
                                                       const std::function<void(SnapshotState&)>& change,
                                                       const SnapshotIo& io) {
  const SnapshotStateGuard guard = lock_snapshot_state();
  StateFileReading reading = read_state_file(folder, io.fs);
  // Must come before the save, whose rename would take away the last name of the damaged content.
  if (reading.damaged) keep_damaged_state_file(folder, reading, io);
  // A copy taken before the change, to compare with afterwards. After a damaged or missing file it
  // is the default state, so `change` starts from defaults.
  const SnapshotState before = reading.state;
  change(reading.state);
  // A valid file that already holds the changed state stays as it is: no write, no flush.
  if (reading.valid && reading.state == before) return {};
  return save_snapshot_state(folder, reading.state, io.fs);
}

}  // namespace palisor::snapshots
