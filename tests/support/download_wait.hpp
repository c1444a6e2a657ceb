// A model download as its command runs it (queue_model_download), with the answer waited for on
// the calling thread, which must not be one of the download's runtime's threads. Header-only, so
// the benchmarks use it too.
#pragma once

#include "models/model_download.hpp"

#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace palisor::testing {

inline std::expected<void, std::string> download_and_wait(const models::DownloadEnv& env, std::string_view name,
                                                          models::DownloadState& state) {
  std::promise<std::expected<void, std::string>> answered;
  auto answer = answered.get_future();
  // The caller's state outlives the call: it waits for the answer here, and nothing of the call
  // touches the state after it.
  std::shared_ptr<models::DownloadState> borrowed(std::shared_ptr<void>(), &state);
  models::queue_model_download(env, std::string(name), borrowed, [&answered](std::expected<void, std::string> result) {
    answered.set_value(std::move(result));
  });
  return answer.get();
}

}  // namespace palisor::testing
