// read_input<T>: reads an AI input record from the parsed JSON value of a command argument,
// answering the record or the one reader message of the first fault ("missing field `id`", …).
// Pure functions, safe from any thread. Every record header declares its readers with
// PALISOR_DECLARE_AI_INPUT, which also makes read_record<T> of the command layer resolve here.
//
// Reader messages quote the input (students' names, notes): hand them back, never log them.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <string>

namespace palisor {

// The command layer's record reader (app/command.hpp), declared here as well so that record
// headers need not include the command layer; the declarations are the same template.
template <class R>
std::expected<R, std::string> read_record(Json&& value);

}  // namespace palisor

namespace palisor::ai_inputs {

template <class T>
using Read = std::expected<T, std::string>;

// The record read from `value` (copied out of it where the record keeps text or JSON values).
template <class R>
Read<R> read_input(const Json& value);

// The same, moving texts and any-JSON values out of `value` instead of copying them; after a
// failure `value` may be left partly emptied.
template <class R>
Read<R> read_input(Json&& value);

}  // namespace palisor::ai_inputs

// Declares the readers of record palisor::ai_inputs::X; use at global scope after X's definition.
#define PALISOR_DECLARE_AI_INPUT(X)                                                             \
  extern template ::palisor::ai_inputs::Read<::palisor::ai_inputs::X>                           \
  palisor::ai_inputs::read_input<::palisor::ai_inputs::X>(const ::palisor::Json&);              \
  extern template ::palisor::ai_inputs::Read<::palisor::ai_inputs::X>                           \
  palisor::ai_inputs::read_input<::palisor::ai_inputs::X>(::palisor::Json&&);                   \
  template <>                                                                                   \
  std::expected<::palisor::ai_inputs::X, std::string> palisor::read_record<::palisor::ai_inputs::X>( \
      ::palisor::Json&& value);
