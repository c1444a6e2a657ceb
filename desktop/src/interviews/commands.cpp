#include "interviews/commands.hpp"

#include "core/app_identity.hpp"
#include "db/state.hpp"
#include "interviews/audio_conversion.hpp"
#include "interviews/interview_sweep.hpp"

#include <memory>
#include <string>
#include <utility>

namespace palisor::interviews {

using command::Answer;
using command::Mode;
using command::State;
using command::Text;
using db::DbState;

std::vector<command::CommandSpec> interview_commands() {
  std::vector<command::CommandSpec> commands;

  commands.push_back(command::make_command(
      "convert_interview_audio", Mode::TaskBlocking,
      [](std::string src_path, std::string interview_id, std::string app_data_dir,
         std::shared_ptr<DbState> /*registered while a database is open*/) -> Answer {
        auto data_dir = app_identity::app_data_dir();
        if (!data_dir) return command::error_text(std::move(data_dir.error()));
        auto converted = convert_interview_audio(
            ConversionRequest{std::move(src_path), std::move(interview_id), std::move(app_data_dir)},
            build_audio_converter(), *data_dir);
        if (!converted) return command::error_text(std::move(converted.error()));
        return OrderedJson(std::move(*converted));
      },
      Text{"srcPath"}, Text{"interviewId"}, Text{"appDataDir"}, State<DbState>{}));

  commands.push_back(command::make_command(
      "sweep_interview_wavs", Mode::AtOnce,
      [](std::string app_data_dir, std::shared_ptr<DbState> db) -> Answer {
        auto data_dir = app_identity::app_data_dir();
        if (!data_dir) return command::error_text(std::move(data_dir.error()));
        auto removed = sweep_interview_wavs(*db, app_data_dir, *data_dir);
        if (!removed) return command::error_text(std::move(removed.error()));
        return OrderedJson(*removed);
      },
      Text{"appDataDir"}, State<DbState>{}));

  return commands;
}

}  // namespace palisor::interviews
