// The answers of the data commands whose failures are one plain message text (a JSON string)
// rather than a DbCommandError: the refusal of the connection choice (the stored unavailability
// reason, or the poisoned-lock text), the engine's message, or the command's own sentence.
// Called from command bodies on the dispatcher's thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/json_text.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace palisor::db {

inline std::string failure_text(std::string text) { return text; }
inline std::string failure_text(SqlError error) { return std::move(error.message); }

// A typed answer of an outcome (core/answer_form.hpp): its value as it is, or its failure's text.
template <class T, class E>
std::expected<T, std::string> text_outcome(std::expected<T, E> outcome) {
  if (!outcome) return std::unexpected(failure_text(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

// Runs `work` (Connection& -> expected<T, E>) on the connection `is_demo` names, holding its lock
// until the work is done, and answers as text_outcome does; a refused connection answers its text.
template <class Work>
auto text_outcome_on(DbState& state, bool is_demo, Work&& work) -> decltype(text_outcome(work(std::declval<Connection&>()))) {
  auto connection = select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  return text_outcome(work(**connection));
}

// The records as one JSON array in their order, or the failure. Each record's object (made by
// `to_json`, a Json or an OrderedJson) is written into the text at once, so no tree of the whole
// list is built.
template <class T, class E, class ToJson>
std::expected<command::ListOf<T>, E> json_array(std::expected<std::vector<T>, E> records, ToJson&& to_json) {
  if (!records) return std::unexpected(std::move(records.error()));
  JsonTextWriter out;
  out.begin_array();
  for (const T& record : *records) out.value(to_json(record));
  out.end_array();
  return std::move(out).finish();
}

}  // namespace palisor::db
