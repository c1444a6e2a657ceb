// Waiting on a test's (or a benchmark's) own thread for the answer of work that answers through a
// callback: a start of a child program, a token count, a generation, a deletion. Never from a
// thread of the runtime's pools.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace palisor::testing {

template <class T>
using Answered = std::function<void(std::expected<T, std::string>)>;

// Calls `ask` with an answer of its own and waits for that answer, at most `bound` so that a hang
// fails instead of blocking: "no answer came" when none did, and "the answer was dropped" when the
// work let go of its answer unanswered.
template <class T>
std::expected<T, std::string> answer_of(const std::function<void(Answered<T>)>& ask,
                                        std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto answer = promise->get_future();
  ask([promise](std::expected<T, std::string> outcome) { promise->set_value(std::move(outcome)); });
  promise.reset();  // the work's copy is the only one: dropped unanswered, the promise breaks
  if (answer.wait_for(bound) != std::future_status::ready) return std::unexpected(std::string("no answer came"));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the answer was dropped"));
  }
}

}  // namespace palisor::testing
