// The declaration of program commands: name, parameters in reading order, mode and body.
// A module offers its commands as a list of CommandSpec (see command_table.hpp); the dispatcher
// reads the parameters by their kinds, runs the body in its mode and sends the one answer.
// make_command runs at start-up on any thread; a CommandSpec is immutable and its `run` may be
// called from any thread at once.
//
// Example:
//   make_command("get_setting", Mode::AtOnce,
//       [](std::shared_ptr<DbState> db, std::string key, bool is_demo) -> Answer { … },
//       State<DbState>{}, Text{"key"}, OptionalBoolean{"isDemo"});
//
// The body's parameter types are those of the kinds, in the same order (checked when the
// command is compiled; a body may take each one by value, by const reference or by rvalue):
//   Text -> std::string               OptionalText -> std::optional<std::string>
//   PathText -> std::string (a text naming a file or folder; one holding U+0000 refuses the call
//     before any parameter is read)   OptionalPathText -> std::optional<std::string> (the same)
//   Boolean -> bool                   OptionalBoolean -> bool (missing or null: false)
//                                     OptionalFlag -> std::optional<bool> (missing or null: none)
//   Integer<I> -> I                   OptionalInteger<I> -> std::optional<I>   (I: int32_t,
//                                     uint32_t, int64_t, uint64_t)
//   Number<F> -> F                    OptionalNumber<F> -> std::optional<F>     (F: float, double)
//   OptionalTextList -> std::optional<std::vector<std::string>>
//   JsonValue -> Json (null accepted) OptionalJsonValue -> std::optional<Json>
//   Record<R> -> R (read by read_record<R>)   OptionalRecord<R> -> std::optional<R>
//     (a record takes its member out of the call's arguments: moved into the reader, never
//     copied, so no later parameter of the command may read that member again)
//   State<S> -> std::shared_ptr<S>    CallingWindow -> std::string (label)
//   App -> AppHandle&                 WholeRequest -> shell::IpcCall& (raw body, headers)
// The body answers an Answer: its result, or its error value (a JSON value in the command's
// own form). A command without a result answers Json(nullptr).
// A body may instead answer a typed std::expected<T, E> (core/answer_form.hpp): the command then
// answers the same JSON, and its table entry says the result's form and the failure's.
#pragma once

#include "core/answer_form.hpp"
#include "core/json.hpp"
#include <mutex>  // before state_registry.hpp, which uses std::unique_lock without it

#include "core/state_registry.hpp"
#include "platform/shell/ipc.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace palisor {

class AppHandle;

// Reads a record argument, moving texts and JSON values out of `value`; owners of record types
// provide the specialisation. The error is the reader's own message ("missing field `id`", …),
// which the dispatcher wraps.
template <class R>
std::expected<R, std::string> read_record(Json&& value);

namespace command {

enum class Mode {
  AtOnce,        // on the calling (main) thread, answered before the dispatcher returns (a
                 // deferred body started there answers through its Completion)
  Task,          // on a worker of the shared runtime
  TaskBlocking,  // on the runtime's blocking pool (file system, credential store, child input)
  Deferred,      // briefly on a worker; the body answers later through its Completion (below)
};

// A result already written as JSON text (core/json_text.hpp): large lists are written row by
// row instead of being built as a tree and then written.
using WrittenJson = shell::WrittenJson;
// A result: a JSON value, or the same value already written as text.
using AnswerValue = std::variant<OrderedJson, WrittenJson>;

// A body's answer: its result, or its error value in the command's own form (a text, a
// DbCommandError object or a code object). Members keep the order in which they were written,
// so records listed "in this order" reach the page in that order; a Json converts implicitly.
using Answer = std::expected<AnswerValue, OrderedJson>;

// Error value helpers for bodies. A text failure converts to an Answer and to every typed answer
// whose failure is a text.
inline std::unexpected<std::string> error_text(std::string text) { return std::unexpected(std::move(text)); }
inline Answer error_code(std::string code, std::string message) {
  OrderedJson value = OrderedJson::object();
  value["code"] = std::move(code);
  value["message"] = std::move(message);
  return std::unexpected(std::move(value));
}

// The call's answer as the shell sends it.
shell::CallAnswer call_answer(Answer&& answer);

// The answer of a deferred call whose every Completion went without answering:
// "command {command} ended without an answer".
std::string unanswered_command_text(std::string_view command);

namespace detail {

// The reply of one deferred call, shared by the copies of its Completion. Sends at most once;
// destroyed unanswered, it answers unanswered_command_text. Any thread.
class PendingReply {
 public:
  PendingReply(std::string command, shell::ReplySender reply, std::function<void(bool)> waits_on_input = nullptr,
               std::function<bool()> reserve = nullptr);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Sends the answer unless one was sent (or the sender taken back); true when this one went.
  bool send(Answer&& answer);
  bool answered() const;
  // Takes the answer for the caller to send later (see Completion::reserve).
  bool reserve();
  // Passes on to the shell whether the call waits on what only a later input could bring.
  void waits_on_input(bool waits) const;
  // Takes the sender back unanswered, for the dispatcher to answer a body that threw; empty
  // when an answer was already sent.
  shell::ReplySender take_back();

 private:
  mutable std::mutex mutex_;
  std::string command_;
  shell::ReplySender reply_;  // empty once used
  std::function<void(bool)> waits_on_input_;  // the shell's, or empty
  std::function<bool()> reserve_;             // the shell's, or empty
  bool done_ = false;
  bool reserved_ = false;
};

template <class Result>
Answer typed_answer(Result&& outcome);

}  // namespace detail

// The one-shot handle through which a body run in Mode::Deferred answers its call, from any
// thread and at any later time, with the typed outcome std::expected<T, E> (core/answer_form.hpp).
// Copies share the one answer: the first answer() sends it and later ones are ignored; when the
// last copy is destroyed unanswered, the call is answered with unanswered_command_text.
template <class T, class E = std::string>
class Completion {
 public:
  using Outcome = std::expected<T, E>;
  static_assert(form::Typed<Outcome>::value, "a completion answers a typed outcome (core/answer_form.hpp)");

  explicit Completion(std::shared_ptr<detail::PendingReply> reply) : reply_(std::move(reply)) {}

  // Sends the outcome when the call has no answer yet; true when this call sent it.
  bool answer(Outcome outcome) const { return reply_->send(detail::typed_answer(std::move(outcome))); }
  // Whether the call has been answered (by any copy).
  bool answered() const { return reply_->answered(); }
  // Takes the answer before the body keeps what only an answered call may keep (a file it moves
  // into place): true when the answer is still to be sent and will reach the caller (the shell
  // then waits for it, even at its end, so send it soon); false when the call was answered
  // already (the shell ended it at an exit), and what was to be kept should go.
  bool reserve() const { return reply_->reserve(); }
  // Tells the shell that the call now waits on something only a later input could bring (a call
  // or page load not made yet), or no longer does: once the input has ended, such calls are
  // answered unanswered_command_text as at an exit instead of keeping the program running.
  void waits_on_input(bool waits) const { reply_->waits_on_input(waits); }

 private:
  std::shared_ptr<detail::PendingReply> reply_;
};

// Parameter kinds (see the table at the top of this file).
struct Text { std::string_view key; };
struct PathText { std::string_view key; };
struct Secret { std::string_view key; };  // read in core/secret_argument
struct OptionalText { std::string_view key; };
struct OptionalPathText { std::string_view key; };
struct Boolean { std::string_view key; };
struct OptionalBoolean { std::string_view key; };
struct OptionalFlag { std::string_view key; };
template <class I> struct Integer { std::string_view key; };
template <class I> struct OptionalInteger { std::string_view key; };
template <class F> struct Number { std::string_view key; };
template <class F> struct OptionalNumber { std::string_view key; };
struct OptionalTextList { std::string_view key; };
struct JsonValue { std::string_view key; };
struct OptionalJsonValue { std::string_view key; };
template <class R> struct Record { std::string_view key; };
template <class R> struct OptionalRecord { std::string_view key; };
template <ManagedState S> struct State {};
struct CallingWindow {};
struct App {};
struct WholeRequest {};

// What parameter readers see of one call. Lives for the one run of a command.
struct CallContext {
  std::string_view command;  // the command's own name
  shell::IpcCall& call;
  AppHandle& app;
};

// One declared parameter as the command reference shows it.
struct ParameterInfo {
  ParameterInfo(std::string key, std::string kind, bool required, std::string state = {}, bool path = false)
      : key(std::move(key)), kind(std::move(kind)), required(required), state(std::move(state)), path(path) {}

  std::string key;   // the payload member it reads; empty for a state object, the window, …
  std::string kind;  // "text", "integer (i64)", "record", "state DbState", "calling window", …
  bool required = false;  // a missing member (or null, for most kinds) fails the call
  std::string state;      // a state object's name ("DbState"); empty for every other kind
  bool path = false;      // a path: a value holding U+0000 refuses the call before anything is read
};

// A type-erased command: what the dispatcher matches and runs.
struct CommandSpec {
  std::string name;
  Mode mode = Mode::AtOnce;
  // Reads the parameters in order and runs the body; the first argument that fails is answered
  // as its error text and the body does not run. Exceptions of the body pass through.
  std::function<Answer(CallContext&)> run;
  // The parameters in reading order, from the declared kinds.
  std::vector<ParameterInfo> parameters = {};
  // The result's and the failure's form, from a typed body's answer; none for a body that answers
  // the type-erased Answer.
  std::optional<AnswerInfo> answer = {};
  // Whether the body answers later through its Completion (a deferred command, in either mode).
  bool answers_later = false;
};

// The fixed argument error texts, for readers of kinds and records.
namespace errors {
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
// invalid_args with the reason "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
// "state `{state_name}` is not managed for command `{command}`"
std::string state_missing(std::string_view state_name, std::string_view command);
}  // namespace errors

namespace detail {

template <class T>
using Read = std::expected<T, std::string>;

// The member `key` of the payload object: null when the payload has no such member (or is JSON
// but not an object); the bytes-payload error when the call carried a raw body. Readers of
// records may move the member out.
Read<Json*> member(const CallContext& ctx, std::string_view key);

StateRegistry& registry(const CallContext& ctx);

// Readers of the kinds that need no template (command.cpp).
Read<std::string> read_param(const CallContext& ctx, const Text& kind);
Read<std::string> read_param(const CallContext& ctx, const PathText& kind);
Read<std::optional<std::string>> read_param(const CallContext& ctx, const OptionalText& kind);
Read<std::optional<std::string>> read_param(const CallContext& ctx, const OptionalPathText& kind);
Read<bool> read_param(const CallContext& ctx, const Boolean& kind);
Read<bool> read_param(const CallContext& ctx, const OptionalBoolean& kind);
Read<std::optional<bool>> read_param(const CallContext& ctx, const OptionalFlag& kind);
Read<std::optional<std::vector<std::string>>> read_param(const CallContext& ctx,
                                                         const OptionalTextList& kind);
Read<Json> read_param(const CallContext& ctx, const JsonValue& kind);
Read<std::optional<Json>> read_param(const CallContext& ctx, const OptionalJsonValue& kind);
Read<std::string> read_param(const CallContext& ctx, const CallingWindow& kind);
Read<AppHandle*> read_param(const CallContext& ctx, const App& kind);
Read<shell::IpcCall*> read_param(const CallContext& ctx, const WholeRequest& kind);

// Integer and number values by their C++ type: the reader's message on failure.
Read<std::int32_t> read_value(const Json& value, std::type_identity<std::int32_t>);
Read<std::uint32_t> read_value(const Json& value, std::type_identity<std::uint32_t>);
Read<std::int64_t> read_value(const Json& value, std::type_identity<std::int64_t>);
Read<std::uint64_t> read_value(const Json& value, std::type_identity<std::uint64_t>);
Read<float> read_value(const Json& value, std::type_identity<float>);
Read<double> read_value(const Json& value, std::type_identity<double>);

template <class T>
concept IntegerWidth = std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> ||
                       std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>;
template <class T>
concept NumberWidth = std::same_as<T, float> || std::same_as<T, double>;

// A required value: missing is the missing-key error, anything else goes to the reader.
template <class T, class Reader>
Read<T> read_required(const CallContext& ctx, std::string_view key, Reader&& reader) {
  Read<Json*> found = member(ctx, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::unexpected(errors::missing_key(ctx.command, key));
  Read<T> value = reader(**found);
  if (!value) return std::unexpected(errors::invalid_args(ctx.command, key, value.error()));
  return value;
}

// An optional value: missing or null is absent, anything else goes to the reader.
template <class T, class Reader>
Read<std::optional<T>> read_optional(const CallContext& ctx, std::string_view key, Reader&& reader) {
  Read<Json*> found = member(ctx, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  Read<T> value = reader(**found);
  if (!value) return std::unexpected(errors::invalid_args(ctx.command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

template <IntegerWidth I>
Read<I> read_param(const CallContext& ctx, const Integer<I>& kind) {
  return read_required<I>(ctx, kind.key, [](const Json& v) { return read_value(v, std::type_identity<I>{}); });
}
template <IntegerWidth I>
Read<std::optional<I>> read_param(const CallContext& ctx, const OptionalInteger<I>& kind) {
  return read_optional<I>(ctx, kind.key, [](const Json& v) { return read_value(v, std::type_identity<I>{}); });
}
template <NumberWidth F>
Read<F> read_param(const CallContext& ctx, const Number<F>& kind) {
  return read_required<F>(ctx, kind.key, [](const Json& v) { return read_value(v, std::type_identity<F>{}); });
}
template <NumberWidth F>
Read<std::optional<F>> read_param(const CallContext& ctx, const OptionalNumber<F>& kind) {
  return read_optional<F>(ctx, kind.key, [](const Json& v) { return read_value(v, std::type_identity<F>{}); });
}
template <class R>
Read<R> read_param(const CallContext& ctx, const Record<R>& kind) {
  return read_required<R>(ctx, kind.key, [](Json& v) { return read_record<R>(std::move(v)); });
}
template <class R>
Read<std::optional<R>> read_param(const CallContext& ctx, const OptionalRecord<R>& kind) {
  return read_optional<R>(ctx, kind.key, [](Json& v) { return read_record<R>(std::move(v)); });
}
template <ManagedState S>
Read<std::shared_ptr<S>> read_param(const CallContext& ctx, const State<S>&) {
  std::shared_ptr<S> object = registry(ctx).template get<S>();
  if (!object) return std::unexpected(errors::state_missing(S::state_name, ctx.command));
  return object;
}

// The reference entry of each kind.
inline std::string_view width_name(std::type_identity<std::int32_t>) { return "i32"; }
inline std::string_view width_name(std::type_identity<std::uint32_t>) { return "u32"; }
inline std::string_view width_name(std::type_identity<std::int64_t>) { return "i64"; }
inline std::string_view width_name(std::type_identity<std::uint64_t>) { return "u64"; }
inline std::string_view width_name(std::type_identity<float>) { return "f32"; }
inline std::string_view width_name(std::type_identity<double>) { return "f64"; }
inline ParameterInfo describe(const Text& k) { return {std::string(k.key), "text", true}; }
inline ParameterInfo describe(const PathText& k) {
  return {std::string(k.key), "path (text without U+0000)", true, "", true};
}
inline ParameterInfo describe(const Secret& k) { return {std::string(k.key), "secret text (wiped after use)", true}; }
inline ParameterInfo describe(const OptionalText& k) { return {std::string(k.key), "text", false}; }
inline ParameterInfo describe(const OptionalPathText& k) {
  return {std::string(k.key), "path (text without U+0000)", false, "", true};
}
inline ParameterInfo describe(const Boolean& k) { return {std::string(k.key), "boolean", true}; }
inline ParameterInfo describe(const OptionalFlag& k) {
  return {std::string(k.key), "boolean (missing or null: none)", false};
}
inline ParameterInfo describe(const OptionalBoolean& k) {
  return {std::string(k.key), "boolean (missing or null: false)", false};
}
template <IntegerWidth I>
ParameterInfo describe(const Integer<I>& k) {
  return {std::string(k.key), "integer (" + std::string(width_name(std::type_identity<I>{})) + ")", true};
}
template <IntegerWidth I>
ParameterInfo describe(const OptionalInteger<I>& k) {
  return {std::string(k.key), "integer (" + std::string(width_name(std::type_identity<I>{})) + ")", false};
}
template <NumberWidth F>
ParameterInfo describe(const Number<F>& k) {
  return {std::string(k.key), "number (" + std::string(width_name(std::type_identity<F>{})) + ")", true};
}
template <NumberWidth F>
ParameterInfo describe(const OptionalNumber<F>& k) {
  return {std::string(k.key), "number (" + std::string(width_name(std::type_identity<F>{})) + ")", false};
}
inline ParameterInfo describe(const OptionalTextList& k) { return {std::string(k.key), "list of texts", false}; }
inline ParameterInfo describe(const JsonValue& k) { return {std::string(k.key), "JSON value (null accepted)", true}; }
inline ParameterInfo describe(const OptionalJsonValue& k) { return {std::string(k.key), "JSON value", false}; }
template <class R>
ParameterInfo describe(const Record<R>& k) { return {std::string(k.key), "record (object)", true}; }
template <class R>
ParameterInfo describe(const OptionalRecord<R>& k) { return {std::string(k.key), "record (object)", false}; }
template <ManagedState S>
ParameterInfo describe(const State<S>&) {
  return {"", "state " + std::string(S::state_name), true, std::string(S::state_name)};
}
inline ParameterInfo describe(const CallingWindow&) { return {"", "calling window", true}; }
inline ParameterInfo describe(const App&) { return {"", "application handle", true}; }
inline ParameterInfo describe(const WholeRequest&) { return {"", "whole request (raw body, headers)", true}; }

// What a body receives for each kind (the table at the top of this file).
template <class K> struct KindValue;
template <> struct KindValue<Text> { using type = std::string; };
template <> struct KindValue<PathText> { using type = std::string; };
template <> struct KindValue<OptionalText> { using type = std::optional<std::string>; };
template <> struct KindValue<OptionalPathText> { using type = std::optional<std::string>; };
template <> struct KindValue<Boolean> { using type = bool; };
template <> struct KindValue<OptionalBoolean> { using type = bool; };
template <> struct KindValue<OptionalFlag> { using type = std::optional<bool>; };
template <IntegerWidth I> struct KindValue<Integer<I>> { using type = I; };
template <IntegerWidth I> struct KindValue<OptionalInteger<I>> { using type = std::optional<I>; };
template <NumberWidth F> struct KindValue<Number<F>> { using type = F; };
template <NumberWidth F> struct KindValue<OptionalNumber<F>> { using type = std::optional<F>; };
template <> struct KindValue<OptionalTextList> { using type = std::optional<std::vector<std::string>>; };
template <> struct KindValue<JsonValue> { using type = Json; };
template <> struct KindValue<OptionalJsonValue> { using type = std::optional<Json>; };
template <class R> struct KindValue<Record<R>> { using type = R; };
template <class R> struct KindValue<OptionalRecord<R>> { using type = std::optional<R>; };
template <ManagedState S> struct KindValue<State<S>> { using type = std::shared_ptr<S>; };
template <> struct KindValue<CallingWindow> { using type = std::string; };
template <> struct KindValue<App> { using type = AppHandle; };
template <> struct KindValue<WholeRequest> { using type = shell::IpcCall; };

template <class K>
concept Kind = requires { typename KindValue<K>::type; };

// The value read for a kind, as stored between reading and the body: references are pointers.
template <class K>
using Stored = typename decltype(read_param(std::declval<const CallContext&>(), std::declval<const K&>()))::value_type;

// How a stored value reaches the body: App and WholeRequest as lvalue references, every other
// value moved.
template <class K>
decltype(auto) pass(Stored<K>& stored) {
  if constexpr (std::is_pointer_v<Stored<K>>) {
    return *stored;
  } else {
    return std::move(stored);
  }
}
template <class K>
using Passed = decltype(pass<K>(std::declval<Stored<K>&>()));

// Answers false, with the refusal, when the kind is a path whose value holds U+0000; every other
// kind and value passes (and is read in its turn).
Read<void> refuse_nul_path(const CallContext& ctx, std::string_view key);
template <class K>
bool path_is_clean(const CallContext& ctx, const K& kind, std::string& failure) {
  if constexpr (std::is_same_v<K, PathText> || std::is_same_v<K, OptionalPathText>) {
    Read<void> clean = refuse_nul_path(ctx, kind.key);
    if (!clean) {
      failure = std::move(clean.error());
      return false;
    }
  }
  return true;
}

// Reads one parameter into its slot; on failure keeps the error text and answers false.
template <class K>
bool read_into(const CallContext& ctx, const K& kind, std::optional<Stored<K>>& slot, std::string& failure) {
  auto value = read_param(ctx, kind);
  if (!value) {
    failure = std::move(value.error());
    return false;
  }
  slot.emplace(std::move(*value));
  return true;
}

// The parameter list of a non-generic callable.
template <class F> struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A> struct Signature<R (*)(A...)> { using args = std::tuple<A...>; };
template <class R, class... A> struct Signature<R (*)(A...) noexcept> { using args = std::tuple<A...>; };
template <class C, class R, class... A> struct Signature<R (C::*)(A...) const> { using args = std::tuple<A...>; };
template <class C, class R, class... A> struct Signature<R (C::*)(A...) const noexcept> { using args = std::tuple<A...>; };
template <class C, class R, class... A> struct Signature<R (C::*)(A...)> { using args = std::tuple<A...>; };
template <class C, class R, class... A> struct Signature<R (C::*)(A...) noexcept> { using args = std::tuple<A...>; };

template <class Args, class... Kinds, std::size_t... I>
consteval bool parameters_match(std::index_sequence<I...>) {
  return (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, Args>>,
                         typename KindValue<Kinds>::type> && ...);
}

}  // namespace detail

namespace detail {

// The answer of a typed outcome: its result's JSON value or its failure's.
template <class Result>
Answer typed_answer(Result&& outcome) {
  if (!outcome) return std::unexpected(OrderedJson(failure_value(std::move(outcome.error()))));
  if constexpr (std::is_void_v<typename std::remove_cvref_t<Result>::value_type>) {
    return OrderedJson(nullptr);
  } else {
    return form::result_value<typename std::remove_cvref_t<Result>::value_type>(std::move(*outcome));
  }
}

// The reference entry of a typed outcome.
template <class Result>
AnswerInfo answer_info() {
  return AnswerInfo{form::result_form<typename Result::value_type>(),
                    failure_form(std::type_identity<typename Result::error_type>{})};
}

// Reads the declared parameters in order and hands their values to `then`; the first failing
// one (a path holding U+0000 first of all, so no reader and no body ever sees a path the system
// would cut short) is answered as its error text and `then` does not run.
template <class Then, class... Kinds>
Answer with_arguments(const CallContext& ctx, const std::tuple<Kinds...>& kinds, Then&& then) {
  std::tuple<std::optional<Stored<Kinds>>...> values;
  std::string failure;
  auto paths_clean = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (path_is_clean(ctx, std::get<I>(kinds), failure) && ...);
  };
  if (!paths_clean(std::index_sequence_for<Kinds...>{})) return std::unexpected(OrderedJson(std::move(failure)));
  auto read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_into(ctx, std::get<I>(kinds), std::get<I>(values), failure) && ...);
  };
  if (!read_all(std::index_sequence_for<Kinds...>{})) return std::unexpected(OrderedJson(std::move(failure)));
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Answer {
    return then(pass<Kinds>(*std::get<I>(values))...);
  }(std::index_sequence_for<Kinds...>{});
}

template <class T> struct IsCompletion : std::false_type {};
template <class T, class E> struct IsCompletion<Completion<T, E>> : std::true_type {
  using outcome = std::expected<T, E>;
};

template <class Tuple> struct DropFirst;
template <class First, class... Rest> struct DropFirst<std::tuple<First, Rest...>> {
  using first = First;
  using rest = std::tuple<Rest...>;
};

}  // namespace detail

// Declares one command. The body's parameters must be the kinds' values in the same order,
// which the compiler checks; answers the type-erased command for a module's list. Deferred
// commands are declared with make_deferred_command instead (std::logic_error here).
template <class Body, detail::Kind... Kinds>
CommandSpec make_command(std::string_view name, Mode mode, Body body, Kinds... kinds) {
  using Args = typename detail::Signature<std::decay_t<Body>>::args;
  static_assert(std::tuple_size_v<Args> == sizeof...(Kinds),
                "a command body takes exactly one parameter per declared parameter kind");
  static_assert(detail::parameters_match<Args, Kinds...>(std::index_sequence_for<Kinds...>{}),
                "a command body's parameter types must be the values of its kinds, in order");
  using Result = std::invoke_result_t<const Body&, detail::Passed<Kinds>...>;
  constexpr bool typed = form::Typed<Result>::value;
  static_assert(typed || std::is_convertible_v<Result, Answer>,
                "a command body answers a typed std::expected<T, E> (core/answer_form.hpp) or an Answer");
  if (mode == Mode::Deferred) throw std::logic_error("a deferred command is declared with make_deferred_command");

  auto run = [body = std::move(body), kinds = std::make_tuple(kinds...)](CallContext& ctx) -> Answer {
    return detail::with_arguments(ctx, kinds, [&](auto&&... values) -> Answer {
      if constexpr (typed) {
        return detail::typed_answer(body(std::forward<decltype(values)>(values)...));
      } else {
        return body(std::forward<decltype(values)>(values)...);
      }
    });
  };
  std::optional<AnswerInfo> answer;
  if constexpr (typed) answer = detail::answer_info<Result>();
  return CommandSpec{std::string(name), mode, std::move(run), {detail::describe(kinds)...}, std::move(answer)};
}

// Declares one command run in Mode::Deferred. The body takes a Completion<T, E> first, then the
// kinds' values in order, and returns nothing: it starts its work and returns at once, and the
// call is answered when the Completion is (from any thread), or with unanswered_command_text when
// every copy of it went unanswered. An argument that fails is answered before the body runs; a
// body that throws is a panic and answered as one, whatever a copy of its Completion does later.
//
// Example:
//   make_deferred_command("wait_for_it",
//       [](Completion<void> done, std::shared_ptr<Waits> waits) { waits->when_ready(done); },
//       State<Waits>{});
template <class Body, detail::Kind... Kinds>
CommandSpec make_deferred_command(std::string_view name, Body body, Kinds... kinds) {
  using Args = typename detail::Signature<std::decay_t<Body>>::args;
  static_assert(std::tuple_size_v<Args> == sizeof...(Kinds) + 1,
                "a deferred command body takes its Completion, then one parameter per declared kind");
  using Handle = std::remove_cvref_t<typename detail::DropFirst<Args>::first>;
  static_assert(detail::IsCompletion<Handle>::value, "a deferred command body takes a Completion<T, E> first");
  using Rest = typename detail::DropFirst<Args>::rest;
  static_assert(detail::parameters_match<Rest, Kinds...>(std::index_sequence_for<Kinds...>{}),
                "a command body's parameter types must be the values of its kinds, in order");

  auto run = [body = std::move(body), kinds = std::make_tuple(kinds...)](CallContext& ctx) -> Answer {
    return detail::with_arguments(ctx, kinds, [&](auto&&... values) -> Answer {
      // From here on the call's reply belongs to the completion: the dispatcher sends nothing.
      auto reply = std::make_shared<detail::PendingReply>(
          std::string(ctx.command), std::move(ctx.call.reply), std::move(ctx.call.waits_on_input),
          std::move(ctx.call.reserve_reply));
      ctx.call.reply = nullptr;
      ctx.call.waits_on_input = nullptr;
      ctx.call.reserve_reply = nullptr;
      try {
        body(Handle(reply), std::forward<decltype(values)>(values)...);
      } catch (...) {
        ctx.call.reply = reply->take_back();  // the dispatcher answers the panic, unless answered
        throw;
      }
      return OrderedJson(nullptr);
    });
  };
  return CommandSpec{std::string(name), Mode::Deferred, std::move(run), {detail::describe(kinds)...},
                     detail::answer_info<typename detail::IsCompletion<Handle>::outcome>(), true};
}

// Declares a deferred command whose arguments are read and whose body starts at once on the
// thread that received the call (Mode::AtOnce), in the order the calls were received, instead of
// briefly on a worker: for a body that takes a place in a queue in arrival order. The body must
// return at once; the call is answered through its Completion as make_deferred_command describes.
template <class Body, detail::Kind... Kinds>
CommandSpec make_deferred_command_at_once(std::string_view name, Body body, Kinds... kinds) {
  CommandSpec spec = make_deferred_command(name, std::move(body), std::move(kinds)...);
  spec.mode = Mode::AtOnce;
  return spec;
}

// The same command, each of whose calls the shell answers with `ending` should it end the call while
// it is still open (at the program's end), in place of unanswered_command_text: for a command whose
// wait the program's stop ends, in the words of that end, which the body's own answer would bring
// too late. Set as each call begins; a call answered before the end is not changed.
CommandSpec answered_at_end(CommandSpec spec, Answer ending);

}  // namespace command
}  // namespace palisor
