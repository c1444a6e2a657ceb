/*
 * Builds the table entries that tie each interview command name to the code that runs it. After
 * each lambda come the descriptors of its arguments, in the order of the lambda's parameters; in
 * the conversion command the completion stands first and has no descriptor. The commands for
 * creating, reading, listing and updating run their query on a connection that db::text_outcome_on
 * hands them, while the deletions and the sweep receive the whole DbState. The sweep and the
 * conversion first resolve the program's data folder and answer with the error text if that fails.
 */
#include "interviews/commands.hpp"

#include "core/app_handle.hpp"
#include "core/app_identity.hpp"
#include "core/dispatcher.hpp"
#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "interviews/audio_conversion.hpp"
#include "interviews/interview_commands.hpp"
#include "interviews/interview_queries.hpp"
#include "interviews/interview_record.hpp"
#include "interviews/interview_sweep.hpp"

#include <memory>
#include <string>
#include <utility>

namespace palisor::interviews {

using command::Answer;
using command::Mode;
using command::OptionalBoolean;
using command::Record;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

// The command lambdas capture nothing and receive the database state and the app handle as
// arguments of each call, so building the table needs no open database.
std::vector<command::CommandSpec> interview_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "create_interview", Mode::AtOnce,
      [](Interview interview, bool is_demo, std::shared_ptr<DbState> db) {
        // The inner lambda captures the interview by reference, so it must run before this call
        // returns.
        return db::text_outcome_on(*db, is_demo, [&](Connection& c) { return insert_interview(c, interview); });
      },
      Record<Interview>{"interview"}, OptionalBoolean{"isDemo"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "get_interview", Mode::AtOnce,
      [](std::string id, bool is_demo, std::shared_ptr<DbState> db) {
        // The return type is spelled out because the three returns differ in type. It keeps three
        // outcomes apart: a failed query is an error, an unknown id is a success with no value,
        // and a found row is its JSON.
        return db::text_outcome_on(*db, is_demo, [&](Connection& c) -> std::expected<std::optional<command::One<Interview>>, db::SqlError> {
          auto found = find_interview(c, id);
          if (!found) return std::unexpected(std::move(found.error()));
          if (!*found) return std::nullopt;
          return interview_to_json(**found);
        });
      },
      Text{"id"}, OptionalBoolean{"isDemo"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "list_interviews_for_student", Mode::AtOnce,
      [](std::string student_id, bool is_demo, std::shared_ptr<DbState> db) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& c) {
          return db::json_array(list_interviews_for_student(c, student_id), interview_to_json);
        });
      },
      Text{"studentId"}, OptionalBoolean{"isDemo"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "update_interview", Mode::AtOnce,
      [](Interview interview, bool is_demo, std::shared_ptr<DbState> db) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& c) { return replace_interview(c, interview); });
      },
      Record<Interview>{"interview"}, OptionalBoolean{"isDemo"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "delete_interview", Mode::AtOnce,
      [](std::string id, bool is_demo, std::shared_ptr<DbState> db) {
        return db::text_outcome(delete_interview(*db, id, is_demo));
      },
      Text{"id"}, OptionalBoolean{"isDemo"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "delete_interviews_for_student", Mode::AtOnce,
      [](std::string student_id, bool is_demo, std::shared_ptr<DbState> db) {
        return db::text_outcome(delete_interviews_for_student(*db, student_id, is_demo));
      },
      Text{"studentId"}, OptionalBoolean{"isDemo"}, State<DbState>{}));

  // Takes no isDemo, because the main and the demonstration database share one recordings folder.
  commands.push_back(command::make_command(
      "sweep_interview_wavs", Mode::AtOnce,
      [](std::string app_data_dir, std::shared_ptr<DbState> db) -> command::TextOutcome<std::int64_t> {
        auto data_dir = app_identity::app_data_dir();
        if (!data_dir) return command::error_text(std::move(data_dir.error()));
        return sweep_interview_wavs(*db, app_data_dir, *data_dir);
      },
      command::PathText{"appDataDir"}, State<DbState>{}));

  // Takes its place in the id's queue on the receiving thread, in the order of the calls; the
  // work runs on the blocking pool, and a conversion waiting for an earlier one holds no thread.
  commands.push_back(command::make_deferred_command_at_once(
      "convert_interview_audio",
      [](command::Completion<std::string> done, std::string src_path, std::string interview_id,
         std::string app_data_dir, std::shared_ptr<DbState> /*registered while a database is open*/,
         std::string window, AppHandle& app) {
        auto data_dir = app_identity::app_data_dir();
        // Answered before a place in the id's queue is taken, so a failure here delays no other
        // conversion.
        if (!data_dir) return (void)done.answer(std::unexpected(std::move(data_dir.error())));
        // Both lambdas hold a copy of the completion. The first delivers the result; the second is
        // asked once the recording is converted but before it takes its final name, and when it
        // says the answer can no longer reach the caller, the recording is removed.
        const bool queued = convert_interview_audio_in_turn(
            app.runtime(), ConversionRequest{std::move(src_path), std::move(interview_id), std::move(app_data_dir)},
            build_audio_converter(), *data_dir,
            [done](std::expected<std::string, std::string> converted) { done.answer(std::move(converted)); },
            "command convert_interview_audio of window " + window, fs::real_fs(), [done] { return done.reserve(); });
        // False means the callback was dropped unanswered, so this is the call's only answer and
        // not a second one.
        if (!queued) done.answer(std::unexpected(stopping_command_text("convert_interview_audio")));
      },
      command::PathText{"srcPath"}, Text{"interviewId"}, command::PathText{"appDataDir"}, State<DbState>{},
      command::CallingWindow{}, command::App{}));

  return commands;
}

}  // namespace palisor::interviews
