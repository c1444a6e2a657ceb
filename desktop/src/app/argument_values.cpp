/*
 * Builds a table of English texts, one row per command and argument key, and answers lookups from
 * it. The table is made on the first call of program_argument_values and then kept;
 * argument_accepts scans it and hands out views into its strings. Small helpers word the rows from
 * the constants and key lists of the owning modules, so a changed limit or set shows up in the
 * text without an edit here. request_parts stands apart from the table, since a whole-request
 * command has no key to look up. The command reference page prints what both lookups return.
 */
#include "app/argument_values.hpp"

#include "backup/passphrase.hpp"
#include "checkouts/checkout_status.hpp"
#include "core/answer_form.hpp"
#include "export/figure_export.hpp"
#include "indirect_abc/entry_record.hpp"
#include "indirect_abc/session_record.hpp"
#include "interviews/interview_record.hpp"
#include "menu/menu_state.hpp"
#include "menu/title_menu.hpp"
#include "planned_observations/planned_observation.hpp"
#include "sessions/session.hpp"
#include "sessions/session_values.hpp"
#include "students/student_json.hpp"

#include <fmt/format.h>

namespace palisor {

namespace {

// The fields of a record argument, from the keys its type lists.
template <class R>
std::string record_keys() {
  // The type_identity argument only selects the record_fields overload of R, so no record is
  // constructed. Keys id and name, for example, give "an object with the keys `id`, `name`"
  // followed by the type's name in parentheses.
  std::string keys;
  for (const std::string& key : record_fields(std::type_identity<R>{})) {
    keys += (keys.empty() ? "`" : ", `") + key + "`";
  }
  return fmt::format("an object with the keys {} (`{}`)", keys, command::form::type_name<R>());
}

// A read's key whose unknown value answers null.
std::string null_when_unknown(std::string_view what) {
  return fmt::format("{}; one that no record has answers null", what);
}

// Rows are matched by exact command and key, so both must be spelled as the command declares them.
// Row order matters only if a pair occurs twice, as the first one is found.
std::vector<ArgumentValues> make_argument_values() {
  const std::string methods =
      one_of(sessions::kSessionMethods) + "; any other is refused by the database (\"CHECK constraint failed\")";
  const std::string session_date = fmt::format(
      "a date text, kept as given: its first {} characters are the session's day, YYYY-MM-DD, optionally followed "
      "by a time (\"2026-03-02T09:30:00\"); sessions are listed newest first by this text",
      sessions::kDayLength);
  // Comparing as text gives date order because year, month and day are zero-padded and run from
  // largest to smallest: "2026-03-02" sorts before "2026-10-01".
  const std::string phase_day = fmt::format(
      "a day, YYYY-MM-DD, compared as text with the first {} characters of each session's `date`",
      sessions::kDayLength);
  const std::string new_passphrase = backup::new_passphrase_values();
  const std::string old_passphrase = "the passphrase the backup was saved with (any length)";
  // one_of receives a span over this vector and does not own the names, so the vector has to live
  // until the row's text is made.
  const std::vector<std::string_view> titles = menu::title_menu_names();
  // The `{format}` in the export_figure row stays literal because that text is joined with + and
  // is not a format string; inside fmt::format the braces would have to be doubled.
  return {
      {"create_session", "date", session_date},
      {"create_session", "method", methods},
      {"update_session_phases", "startDate", phase_day},
      {"update_session_phases", "endDate", phase_day},
      {"update_checked_out_status", "status", one_of(checkouts::kCheckoutStatuses)},
      {"backup_database", "passphrase", new_passphrase},
      {"export_snapshot", "passphrase", new_passphrase},
      {"unlock_pending_restore", "passphrase", old_passphrase},
      {"startup_unlock_restore", "passphrase", old_passphrase},
      {"show_title_menu", "name", one_of(titles)},
      {"export_figure", "format",
       one_of(exports::kFigureFormats) + "; any other answers \"unsupported export format: {format}\""},
      {"export_figure", "dpi",
       fmt::format("for png, from 1 to {} (missing or null: {})", exports::kFigureMaxDpi, exports::kFigureDefaultDpi)},
      {"import_session", "session", record_keys<sessions::Session>()},
      {"import_student", "student", record_keys<students::Student>()},
      {"import_planned_observation", "observation", record_keys<planned_observations::PlannedObservation>()},
      {"create_interview", "interview", record_keys<interviews::Interview>()},
      {"update_interview", "interview", record_keys<interviews::Interview>()},
      {"create_indirect_abc_entry", "entry", record_keys<indirect_abc::IndirectAbcEntry>()},
      {"update_indirect_abc_entry", "entry", record_keys<indirect_abc::IndirectAbcEntry>()},
      {"create_indirect_abc_session", "session", record_keys<indirect_abc::IndirectAbcSession>()},
      {"update_indirect_abc_session", "session", record_keys<indirect_abc::IndirectAbcSession>()},
      {"set_menu_state", "state", record_keys<menu::MenuState>()},
      {"get_student", "id", null_when_unknown("a student's id")},
      {"get_session", "id", null_when_unknown("a session's id")},
      {"get_setting", "key", "a setting's key; a key that holds no setting answers null"},
      {"get_group", "id", null_when_unknown("a group's id")},
      {"get_room", "id", null_when_unknown("a room's id")},
      {"get_figure", "id", null_when_unknown("a figure's id")},
      {"get_portrait", "studentId", "a student's id; a student without a portrait answers null"},
      {"get_interview", "id", null_when_unknown("an interview's id")},
      {"get_indirect_abc_entry", "id", null_when_unknown("an entry's id")},
      {"get_indirect_abc_session", "id", null_when_unknown("an indirect ABC session's id")},
      {"get_checked_out_observation", "token", "a checkout's token; a token of no checkout answers null"},
  };
}

}  // namespace

// Only the first value goes without a leading comma. An empty set yields just "one of " with
// nothing after it.
std::string one_of(std::span<const std::string_view> values) {
  std::string text = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", values[i]);
  return text;
}

const std::vector<ArgumentValues>& program_argument_values() {
  // A function-local static is initialised once even when several threads make the first call, and
  // it lives until the program ends, which keeps the views given out by argument_accepts valid.
  static const std::vector<ArgumentValues> values = make_argument_values();
  return values;
}

std::string_view request_parts(std::string_view command) {
  // The reference page appends this text as it stands, so each list item has to end with its own
  // newline.
  if (command == "save_export_file") {
    return "- header `x-export-path`: the destination, an absolute path as standard Base64 (with padding) of its "
           "UTF-8 bytes; a plain path answers \"Invalid export path encoding.\". The path must be one a "
           "`dialog.save` answered first (a `shell_op` line with its `answer`, docs/headless-protocol.md), which "
           "admits it to the file-system scope; any other answers \"Permission denied: choose the export location "
           "in the save dialog.\".\n"
           "- body: the file's bytes, as `body_b64` (standard Base64), or `args` as a JSON array of byte values "
           "0 to 255.\n";
  }
  // An empty view makes the reference page print the plain "No arguments." for a command without
  // keys.
  return {};
}

std::string_view argument_accepts(std::string_view command, std::string_view key) {
  // A linear scan over a short table. The fall-through result is empty, and the reference page
  // then lists nothing for that argument.
  for (const ArgumentValues& entry : program_argument_values()) {
    if (entry.command == command && entry.key == key) return entry.accepts;
  }
  return {};
}

}  // namespace palisor
