#include "interview_conversion.hpp"

#include "core/runtime.hpp"
#include "platform/clock/clock.hpp"

#include <future>
#include <utility>

namespace palisor::testing {

std::expected<std::string, std::string> convert_and_wait(Runtime& runtime, const interviews::ConversionRequest& request,
                                                         const interviews::AudioConverter& converter,
                                                         const std::filesystem::path& program_data_dir,
                                                         fs::FsOps& fs, interviews::ConversionKeep keep) {
  std::promise<std::expected<std::string, std::string>> answered;
  auto answer = answered.get_future();
  if (!interviews::convert_interview_audio_in_turn(
          runtime, request, converter, program_data_dir,
          [&answered](std::expected<std::string, std::string> result) { answered.set_value(std::move(result)); },
          "a test's conversion", fs, std::move(keep))) {
    return std::unexpected(std::string("the runtime refused the conversion"));
  }
  return answer.get();
}

std::expected<std::string, std::string> convert_and_wait(const interviews::ConversionRequest& request,
                                                         const interviews::AudioConverter& converter,
                                                         const std::filesystem::path& program_data_dir,
                                                         fs::FsOps& fs, interviews::ConversionKeep keep) {
  Runtime runtime(clock::system_clock(), RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  return convert_and_wait(runtime, request, converter, program_data_dir, fs, std::move(keep));
}

}  // namespace palisor::testing
