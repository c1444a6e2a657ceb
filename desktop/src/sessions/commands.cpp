/*
 * Builds the table entries that connect front-end command names to the session queries and writes.
 * Each entry pairs a lambda with a list of argument descriptors, and the two are matched by
 * position: the first descriptor supplies the database state, the following ones the named
 * arguments in the order of the lambda's parameters. The lambdas hold no rules of their own beyond
 * reshaping arguments and results; they pass `isDemo` on to the session functions and hand back
 * their errors unchanged. Adding or moving a parameter therefore means changing the lambda and its
 * descriptor list together.
 */
#include "sessions/commands.hpp"

#include "db/command_error.hpp"
#include "db/state.hpp"
#include "sessions/session_queries.hpp"
#include "sessions/session_update.hpp"
#include "sessions/session_writes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::sessions {

using command::ListOf;
using command::One;
using command::JsonValue;
using command::OptionalInteger;
using command::OptionalJsonValue;
using command::OptionalNumber;
using command::OptionalFlag;
using command::OptionalText;
using command::Record;
using command::Mode;
using command::OptionalBoolean;
using command::State;
using command::Text;
using db::DbState;

// Builds a fresh list on each call, in the order the entries are pushed; the database is not
// touched until a command runs, as it reaches the lambda through its State argument.
std::vector<command::CommandSpec> session_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "get_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) -> db::DbOutcome<std::optional<One<Session>>> {
        // The outcome is unpacked here because three cases have to be told apart: an error, a null
        // value and a session.
        auto found = get_session(*db, id, is_demo);
        if (!found) return std::unexpected(std::move(found.error()));
        // A null value is answered as an empty success, so the front end gets none and not an
        // error.
        if (found->is_null()) return std::nullopt;
        return One<Session>(std::move(*found));
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  // The three flags are all plain booleans, so swapping two descriptors or two parameters would
  // still compile and quietly change which sessions are listed.
  commands.push_back(command::make_command(
      "list_sessions", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool include_archived, bool archived_only,
         bool is_demo) -> db::DbOutcome<ListOf<Session>> {
        return query_sessions(*db, include_archived, archived_only, is_demo);
      },
      State<DbState>{}, OptionalBoolean{"includeArchived"}, OptionalBoolean{"archivedOnly"},
      OptionalBoolean{"isDemo"}));

  // Same flags as list_sessions with the student id in front; the id is mandatory here, as Text
  // and not OptionalText describes it.
  commands.push_back(command::make_command(
      "list_sessions_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool include_archived, bool archived_only,
         bool is_demo) -> db::DbOutcome<ListOf<Session>> {
        return query_sessions_for_student(*db, student_id, include_archived, archived_only,
                                          is_demo);
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"includeArchived"}, OptionalBoolean{"archivedOnly"},
      OptionalBoolean{"isDemo"}));

  // The lambda's parameters, the descriptors below and the assignments in the body have to agree.
  // Many neighbours share a type, such as the run of optional JSON values from `logEntries` to
  // `latencyEntries`, so a wrong order there compiles and stores values in the wrong fields.
  commands.push_back(command::make_command(
      "create_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, std::string studentId, std::string studentName, std::string date,
         std::string method, std::optional<Json> behaviors, std::optional<std::int64_t> duration,
         std::optional<double> observationDuration, std::optional<std::string> sessionCode,
         std::optional<std::int64_t> intervalCount, std::optional<Json> data, std::optional<std::string> phase,
         std::optional<std::string> context, std::optional<std::string> sessionNotes,
         std::optional<Json> logEntries, std::optional<Json> abcEntries, std::optional<Json> narrativeEntries,
         std::optional<Json> durationEntries, std::optional<Json> latencyEntries, std::optional<Json> summaryData,
         std::optional<Json> activityLog, bool peerEnabled, std::optional<std::int64_t> peerEveryN,
         std::optional<Json> peerData, std::optional<std::int64_t> intervalSec, std::optional<std::string> source,
         std::optional<Json> frequencyEvents, std::optional<Json> abcTags, std::optional<Json> activitySet,
         std::optional<bool> promptEachInterval, std::optional<bool> dateOnly,
         std::optional<std::string> latencyStimulus, std::optional<Json> pauses,
         std::optional<std::string> sessionKind, std::optional<std::string> teacher,
         std::optional<Json> refinementPending, bool is_demo) -> db::DbOutcome<void> {
        // Filled member by member and not by position, so the long parameter list is tied to
        // NewSession by name and the order of its members does not matter here.
        NewSession session;
        session.id = std::move(id);
        session.student_id = std::move(studentId);
        session.student_name = std::move(studentName);
        session.date = std::move(date);
        session.method = std::move(method);
        session.behaviors = std::move(behaviors);
        session.duration = duration;
        // This duration is a floating-point number, while `duration` above is a whole one; their
        // descriptors differ in the same way.
        session.observation_duration = observationDuration;
        session.session_code = std::move(sessionCode);
        session.interval_count = intervalCount;
        session.data = std::move(data);
        session.phase = std::move(phase);
        session.context = std::move(context);
        session.session_notes = std::move(sessionNotes);
        session.log_entries = std::move(logEntries);
        session.abc_entries = std::move(abcEntries);
        session.narrative_entries = std::move(narrativeEntries);
        session.duration_entries = std::move(durationEntries);
        session.latency_entries = std::move(latencyEntries);
        session.summary_data = std::move(summaryData);
        session.activity_log = std::move(activityLog);
        // A plain boolean, so the command cannot tell an omitted value from the one its descriptor
        // supplies in that case; compare the two optional flags below.
        session.peer_enabled = peerEnabled;
        session.peer_every_n = peerEveryN;
        session.peer_data = std::move(peerData);
        session.interval_sec = intervalSec;
        session.source = std::move(source);
        session.frequency_events = std::move(frequencyEvents);
        session.abc_tags = std::move(abcTags);
        session.activity_set = std::move(activitySet);
        // Stays optional on the way to the insert: OptionalFlag keeps "not given" apart from
        // false, for this member and for `date_only`.
        session.prompt_each_interval = promptEachInterval;
        session.date_only = dateOnly;
        session.latency_stimulus = std::move(latencyStimulus);
        session.pauses = std::move(pauses);
        session.session_kind = std::move(sessionKind);
        session.teacher = std::move(teacher);
        session.refinement_pending = std::move(refinementPending);
        // By now the text and JSON parameters have been moved from, so the insert has to work from
        // `session` alone.
        return insert_session(*db, session, is_demo);
      },
      State<DbState>{}, Text{"id"}, Text{"studentId"}, Text{"studentName"}, Text{"date"}, Text{"method"},
      OptionalJsonValue{"behaviors"}, OptionalInteger<std::int64_t>{"duration"},
      OptionalNumber<double>{"observationDuration"}, OptionalText{"sessionCode"},
      OptionalInteger<std::int64_t>{"intervalCount"}, OptionalJsonValue{"data"}, OptionalText{"phase"},
      OptionalText{"context"}, OptionalText{"sessionNotes"}, OptionalJsonValue{"logEntries"},
      OptionalJsonValue{"abcEntries"}, OptionalJsonValue{"narrativeEntries"}, OptionalJsonValue{"durationEntries"},
      OptionalJsonValue{"latencyEntries"}, OptionalJsonValue{"summaryData"}, OptionalJsonValue{"activityLog"},
      OptionalBoolean{"peerEnabled"}, OptionalInteger<std::int64_t>{"peerEveryN"}, OptionalJsonValue{"peerData"},
      OptionalInteger<std::int64_t>{"intervalSec"}, OptionalText{"source"}, OptionalJsonValue{"frequencyEvents"},
      OptionalJsonValue{"abcTags"}, OptionalJsonValue{"activitySet"},
      OptionalFlag{"promptEachInterval"}, OptionalFlag{"dateOnly"},
      OptionalText{"latencyStimulus"}, OptionalJsonValue{"pauses"}, OptionalText{"sessionKind"},
      OptionalText{"teacher"}, OptionalJsonValue{"refinementPending"}, OptionalBoolean{"isDemo"}));

  // Takes a whole Session as one record, where create_session takes separate arguments. Such a
  // record can carry members that create_session does not accept, for example `createdAt`,
  // `archivedAt` or `aiSummary`.
  commands.push_back(command::make_command(
      "import_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, Session session, bool is_demo) -> db::DbOutcome<void> {
        return import_session(*db, session, is_demo);
      },
      State<DbState>{}, Record<Session>{"session"}, OptionalBoolean{"isDemo"}));

  // The updates arrive as one raw JSON value and are passed on as they are; this layer checks
  // neither their keys nor their types, so update_session has to.
  commands.push_back(command::make_command(
      "update_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, Json updates, bool is_demo) -> db::DbOutcome<void> {
        return update_session(*db, id, updates, is_demo);
      },
      State<DbState>{}, Text{"id"}, JsonValue{"updates"}, OptionalBoolean{"isDemo"}));

  using IdChange = std::expected<void, db::DbCommandError> (*)(DbState&, std::string_view, bool);
  // The three commands differ only in name and target function, so one loop registers them.
  // Spelling out the pair type gives the list a common element type and converts each function to
  // the same pointer type, which requires their signatures to match IdChange. The first pass, for
  // example, registers "delete_session" with a lambda that calls delete_session(*db, id, is_demo).
  for (const auto& [name, change] : {std::pair<const char*, IdChange>{"delete_session", &delete_session},
                                     std::pair<const char*, IdChange>{"archive_session", &archive_session},
                                     std::pair<const char*, IdChange>{"unarchive_session", &unarchive_session}}) {
    // The lambda captures `change` by value because the command outlives the loop and its
    // temporary list; a reference would dangle by the time the command runs.
    commands.push_back(command::make_command(
        name, Mode::AtOnce,
        [change](std::shared_ptr<DbState> db, std::string id, bool is_demo) -> db::DbOutcome<void> {
          return change(*db, id, is_demo);
        },
        State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));
  }

  commands.push_back(command::make_command(
      "update_session_phases", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, std::string start_date,
         std::optional<std::string> end_date, std::string new_phase, std::optional<std::string> old_phase,
         std::optional<std::string> context, bool is_demo) -> db::DbOutcome<void> {
        // PhaseChange is filled by position, with the new phase ahead of the old one. The end
        // date, old phase and context are all optional texts, so exchanging them would compile
        // without complaint.
        PhaseChange change{std::move(student_id), std::move(start_date), std::move(end_date),
                           std::move(new_phase),  std::move(old_phase),  std::move(context)};
        return update_session_phases(*db, change, is_demo);
      },
      State<DbState>{}, Text{"studentId"}, Text{"startDate"}, OptionalText{"endDate"}, Text{"newPhase"},
      OptionalText{"oldPhase"}, OptionalText{"context"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::sessions
