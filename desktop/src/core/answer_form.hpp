// Typed command answers: a body may answer std::expected<T, E> instead of the type-erased Answer,
// and the types then say what the command answers and how it fails, for the command reference.
//
// Results T (each names its JSON form):
//   void -> null                          std::string -> text
//   bool -> boolean                       an integer type -> integer; float, double -> number
//   Json, OrderedJson -> free JSON (the code declares no form for it)
//   std::optional<T> -> T's form, or null
//   One<R> -> one record R (its JSON object, already made)
//   ListOf<R> -> a list of records R (written row by row as JSON text); ListOf<an integer type> ->
//   a list of integers
// Failures E: std::string -> a text; NoFailure -> none (a body that always answers); other error types provide, next to their type (found by
// argument-dependent lookup), `failure_form(std::type_identity<E>)` (its description) and
// `failure_value(E&&)` (its JSON value). A record type R may provide
// `record_fields(std::type_identity<R>)`, the keys of its JSON object in their order.
// Pure types and functions, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "platform/shell/ipc.hpp"

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace palisor::command {

// What the command reference says of one command's answer.
struct AnswerInfo {
  std::string result;   // "null", "text", "one `sessions::Session` record", …
  std::string failure;  // "a text", "a data error object …"
};

// The typed answer of a command whose failures are texts.
template <class T>
using TextOutcome = std::expected<T, std::string>;

// The failure of a body that always answers its result (it has no value, so no body makes one).
struct NoFailure {
  NoFailure() = delete;
};
template <class T>
using SureOutcome = std::expected<T, NoFailure>;

// One record R, as the JSON object its own writer made.
template <class R>
struct One {
  One(OrderedJson object) : value(std::move(object)) {}
  One(const Json& object) : value(object) {}
  OrderedJson value;
};

// A list of records R, already written as JSON text row by row.
template <class R>
struct ListOf {
  ListOf(shell::WrittenJson written) : text(std::move(written)) {}
  shell::WrittenJson text;
};

namespace form {

// The name of a type as the compiler spells it, without the program's namespace.
template <class T>
constexpr std::string_view raw_type_name() {
  return __PRETTY_FUNCTION__;
}

template <class T>
std::string type_name() {
  std::string_view text = raw_type_name<T>();
  const std::size_t start = text.find("T = ");
  if (start == std::string_view::npos) return std::string(text);
  text.remove_prefix(start + 4);
  const std::size_t end = text.find_first_of(";]");
  text = text.substr(0, end);
  std::string name(text);
  for (std::size_t at = name.find("palisor::"); at != std::string::npos; at = name.find("palisor::")) {
    name.erase(at, 9);
  }
  return name;
}

template <class R>
concept HasFields = requires { { record_fields(std::type_identity<R>{}) } -> std::convertible_to<std::vector<std::string>>; };

template <class R>
std::string record_text(std::string_view article_form) {
  std::string text = std::string(article_form) + " `" + type_name<R>() + "`";
  if constexpr (HasFields<R>) {
    std::string keys;
    for (const std::string& key : record_fields(std::type_identity<R>{})) keys += (keys.empty() ? "`" : ", `") + key + "`";
    text += " (" + keys + ")";
  }
  return text;
}

// The failure form of an error type written as its own object.
template <class E>
std::string failure_record_form() {
  return record_text<E>("a failure object");
}

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsOne : std::false_type {};
template <class R> struct IsOne<One<R>> : std::true_type { using record = R; };
template <class T> struct IsListOf : std::false_type {};
template <class R> struct IsListOf<ListOf<R>> : std::true_type { using record = R; };

template <class T>
concept Result = std::is_void_v<T> || std::same_as<T, std::string> || std::same_as<T, bool> ||
                 std::integral<T> || std::floating_point<T> || std::same_as<T, Json> ||
                 std::same_as<T, OrderedJson> || IsOptional<T>::value || IsOne<T>::value || IsListOf<T>::value;

// The result's JSON form, in words.
template <Result T>
std::string result_form() {
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else if constexpr (std::same_as<T, std::string>) {
    return "text";
  } else if constexpr (std::same_as<T, bool>) {
    return "boolean";
  } else if constexpr (std::integral<T>) {
    return "integer";
  } else if constexpr (std::floating_point<T>) {
    return "number";
  } else if constexpr (std::same_as<T, Json> || std::same_as<T, OrderedJson>) {
    return "free JSON (the code declares no form for it)";
  } else if constexpr (IsOptional<T>::value) {
    return result_form<typename T::value_type>() + ", or null";
  } else if constexpr (IsOne<T>::value) {
    return record_text<typename IsOne<T>::record>("one record");
  } else {
    using R = typename IsListOf<T>::record;
    if constexpr (std::same_as<R, Json>) {
      return "a list of free JSON values (the code declares no form for them)";
    } else if constexpr (std::integral<R>) {
      return "a list of integers";
    } else {
      return record_text<R>("a list of records");
    }
  }
}

// The result's value in the answer.
template <Result T>
std::variant<OrderedJson, shell::WrittenJson> result_value(T&& value) {
  if constexpr (IsListOf<T>::value) {
    return std::move(value.text);
  } else if constexpr (IsOne<T>::value) {
    return std::move(value.value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return OrderedJson(nullptr);
    return result_value<typename T::value_type>(std::move(*value));
  } else {
    return OrderedJson(std::move(value));
  }
}

}  // namespace form

// The text failure of most commands.
inline std::string failure_form(std::type_identity<std::string>) { return "a text"; }
inline OrderedJson failure_value(std::string&& text) { return OrderedJson(std::move(text)); }
inline std::string failure_form(std::type_identity<NoFailure>) { return "none of its own (the body always answers)"; }
inline OrderedJson failure_value(NoFailure&&) { return OrderedJson(nullptr); }

namespace form {

template <class E>
concept Failure = requires(E&& error) {
  { failure_form(std::type_identity<E>{}) } -> std::convertible_to<std::string>;
  { failure_value(std::move(error)) } -> std::convertible_to<OrderedJson>;
};

template <class T> struct Typed : std::false_type {};
template <class T, class E> struct Typed<std::expected<T, E>> : std::bool_constant<Result<T> && Failure<E>> {};

}  // namespace form

}  // namespace palisor::command
