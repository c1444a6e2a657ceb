#include "interviews/commands.hpp"

#include "core/app_identity.hpp"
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

std::vector<command::CommandSpec> interview_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "create_interview", Mode::AtOnce,
      [](Interview interview, bool is_demo, std::shared_ptr<DbState> db) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& c) { return insert_interview(c, interview); });
      },
      Record<Interview>{"interview"}, OptionalBoolean{"isDemo"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "get_interview", Mode::AtOnce,
      [](std::string id, bool is_demo, std::shared_ptr<DbState> db) {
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

  commands.push_back(command::make_command(
      "sweep_interview_wavs", Mode::AtOnce,
      [](std::string app_data_dir, std::shared_ptr<DbState> db) -> command::TextOutcome<std::int64_t> {
        auto data_dir = app_identity::app_data_dir();
        if (!data_dir) return command::error_text(std::move(data_dir.error()));
        return sweep_interview_wavs(*db, app_data_dir, *data_dir);
      },
      command::PathText{"appDataDir"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "convert_interview_audio", Mode::TaskBlocking,
      [](std::string src_path, std::string interview_id, std::string app_data_dir,
         std::shared_ptr<DbState> /*registered while a database is open*/) -> command::TextOutcome<std::string> {
        auto data_dir = app_identity::app_data_dir();
        if (!data_dir) return command::error_text(std::move(data_dir.error()));
        return convert_interview_audio(
            ConversionRequest{std::move(src_path), std::move(interview_id), std::move(app_data_dir)},
            build_audio_converter(), *data_dir);
      },
      command::PathText{"srcPath"}, Text{"interviewId"}, command::PathText{"appDataDir"}, State<DbState>{}));

  return commands;
}

}  // namespace palisor::interviews
