#include "interview_conversion.hpp"

#include "core/runtime.hpp"
#include "platform/clock/clock.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <utility>

namespace palisor::testing {

std::expected<std::string, std::string> convert_and_wait(Runtime& runtime, const interviews::ConversionRequest& request,
                                                         const interviews::AudioConverter& converter,
                                                         const std::filesystem::path& program_data_dir,
                                                         fs::FsOps& fs, interviews::ConversionKeep keep) {
  // Shared with the answer's callback, which may still come after a wait that gave up.
  auto answered = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto answer = answered->get_future();
  if (!interviews::convert_interview_audio_in_turn(
          runtime, request, converter, program_data_dir,
          [answered](std::expected<std::string, std::string> result) { answered->set_value(std::move(result)); },
          "a test's conversion", fs, std::move(keep))) {
    return std::unexpected(std::string("the runtime refused the conversion"));
  }
  // A call dropped unanswered fails the test here rather than holding it for good; an answered
  // one comes within the converter's own limit.
  if (answer.wait_for(converter.time_limit + std::chrono::seconds(60)) != std::future_status::ready) {
    return std::unexpected(std::string("the conversion was not answered"));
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
