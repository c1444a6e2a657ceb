/*
 * Turns a Command into an ordered JSON object and emits it as an event. The envelope members go in
 * first, then std::visit picks the body's kind, and that kind's field table drives one write_field
 * call per entry. write_field decides whether a member appears at all, and to_json decides how its
 * value looks.
 */
#include "companion/protocol/command_event.hpp"

#include "companion/protocol/command_fields.hpp"

#include <type_traits>

namespace palisor::companion {
namespace {

template <class T>
OrderedJson to_json(const T& value) {
  if constexpr (requires { EnumNames<T>::names; }) {
    return OrderedJson(std::string(enum_name(value)));
  } else {
    return OrderedJson(value);
  }
}

template <class S, class M>
void write_field(OrderedJson& out, const fields::Field<S, M>& field, const S& kind) {
  const M& value = kind.*field.member;
  if constexpr (fields::IsOptional<M>::value) {
    if (value) out[std::string(field.name)] = to_json(*value);
  } else {
    // Integers, booleans and enumerations have no empty(), so the test is compiled only for
    // strings and lists. An empty string in a field not marked defaulted is still written, as "".
    if constexpr (requires { value.empty(); }) {
      if (field.defaulted && value.empty()) return;
    }
    out[std::string(field.name)] = to_json(value);
  }
}

}  // namespace

OrderedJson companion_cmd_payload(const Command& command) {
  OrderedJson out = OrderedJson::object();
  out["v"] = command.v;
  if (command.seq) out["seq"] = *command.seq;
  if (command.ts_ms) out["ts_ms"] = *command.ts_ms;
  if (command.session_token) out["session_token"] = *command.session_token;
  out["cmd"] = std::string(command_name(command.body));
  std::visit(
      [&](const auto& kind) {
        using S = std::decay_t<decltype(kind)>;
        fields::for_each_field<S>([&](const auto& field, std::size_t) { write_field(out, field, kind); });
      },
      command.body);
  return out;
}

std::expected<void, std::string> emit_companion_cmd(const AppHandle& app, const Command& command) {
  return app.emit(std::string(kCompanionCmdEvent), companion_cmd_payload(command));
}

}  // namespace palisor::companion
