// The declaration of program commands: name, parameters in reading order, mode and body.
// A module offers its commands as a list of CommandSpec (see command_table.hpp); the dispatcher
// reads the parameters by their kinds, runs the body in its mode and sends the one answer.
//
// Example:
//   make_command("get_setting", Mode::AtOnce,
//       [](std::shared_ptr<DbState> db, std::string key, bool is_demo) -> Answer { … },
//       State<DbState>{}, Text{"key"}, OptionalBoolean{"isDemo"});
//
// The body's parameter types are those of the kinds, in the same order:
//   Text -> std::string               OptionalText -> std::optional<std::string>
//   Boolean -> bool                   OptionalBoolean -> bool (missing or null: false)
//   Integer<I> -> I                   OptionalInteger<I> -> std::optional<I>   (I: int32_t,
//                                     uint32_t, int64_t, uint64_t)
//   Number<F> -> F                    OptionalNumber<F> -> std::optional<F>     (F: float, double)
//   OptionalTextList -> std::optional<std::vector<std::string>>
//   JsonValue -> Json (null accepted) OptionalJsonValue -> std::optional<Json>
//   Record<R> -> R (read by read_record<R>)
//   State<S> -> std::shared_ptr<S>    CallingWindow -> std::string (label)
//   App -> AppHandle&                 WholeRequest -> shell::IpcCall& (raw body, headers)
#pragma once

#include "app/json.hpp"
#include "app/state_registry.hpp"
#include "platform/shell/ipc.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

class AppHandle;

namespace command {

enum class Mode {
  AtOnce,        // on the calling (main) thread, answered before the dispatcher returns
  Task,          // on a worker of the shared runtime
  TaskBlocking,  // on the runtime's blocking pool (file system, credential store, child input)
};

// A body's answer: its result, or its error value in the command's own form (a text, a
// DbCommandError object or a code object).
using Answer = std::expected<Json, Json>;

// Error value helpers for bodies.
inline Answer error_text(std::string text) { return std::unexpected(Json(std::move(text))); }
inline Answer error_code(std::string code, std::string message) {
  return std::unexpected(Json{{"code", std::move(code)}, {"message", std::move(message)}});
}

// Parameter kinds (see the table at the top of this file).
struct Text { std::string_view key; };
struct OptionalText { std::string_view key; };
struct Boolean { std::string_view key; };
struct OptionalBoolean { std::string_view key; };
template <class I> struct Integer { std::string_view key; };
template <class I> struct OptionalInteger { std::string_view key; };
template <class F> struct Number { std::string_view key; };
template <class F> struct OptionalNumber { std::string_view key; };
struct OptionalTextList { std::string_view key; };
struct JsonValue { std::string_view key; };
struct OptionalJsonValue { std::string_view key; };
template <class R> struct Record { std::string_view key; };
template <ManagedState S> struct State {};
struct CallingWindow {};
struct App {};
struct WholeRequest {};

}  // namespace command

// Reads a record argument; owners of record types provide the specialisation. The error is the
// reader's own message ("missing field `id`", …), which the dispatcher wraps.
template <class R>
std::expected<R, std::string> read_record(const Json& value);

}  // namespace palisor
