// The decoder of the inference program's messages: the tag selects the variant, then each
// variant's matcher names the members that are its fields.
#include "sidecar/sidecar_message.hpp"

#include "sidecar/line_reader.hpp"

#include <array>
#include <utility>

namespace palisor::sidecar {
namespace {

// A tag's place in this table is the number that read_message casts to MessageTag, so both lists
// must keep one order: "token" stands at index 5 and MessageTag::Token is 5. A tag inserted in one
// list only would shift the later ones onto the wrong readers.
constexpr std::array<std::string_view, 9> kMessageTags = {
    "hello", "pong", "cpu_fallback", "goodbye", "response", "token", "progress", "done", "error"};
enum class MessageTag { Hello, Pong, CpuFallback, Goodbye, Response, Token, Progress, Done, Error };

// The flag marks a member that must be present. The entries stand in the order of HelloField, and
// the two must stay parallel.
constexpr std::array<FieldSpec, 5> kHelloFields{{{"protocol_version", true},
                                                  {"selected_backend", false},
                                                  {"device", false},
                                                  {"device_type", false},
                                                  {"gpu", false}}};
enum class HelloField { ProtocolVersion, SelectedBackend, Device, DeviceType, Gpu };

constexpr std::array<FieldSpec, 2> kResponseFields{{{"text", true}, {"error", false}}};
enum class ResponseField { Text, Error };

// All three are required, so a report without "tokens" is an error and not a Progress that keeps
// its default 0.
constexpr std::array<FieldSpec, 3> kProgressFields{{{"phase", true}, {"tokens", true}, {"elapsed_ms", true}}};
enum class ProgressField { Phase, Tokens, ElapsedMs };

// "text", the one field of "token" and "done".
constexpr std::array<FieldSpec, 1> kTextFields{{{"text", true}}};
enum class TextField { Text };

// Must follow the order of ProgressPhase, because progress_phase_visitor casts the index to it.
constexpr std::array<std::string_view, 3> kPhaseNames = {"load", "prefill", "generate"};

// The match is exact, case included: "prefill" is found at index 1 and becomes
// ProgressPhase::Prefill, while "Prefill" or an empty name ends in the unknown variant error.
std::expected<ProgressPhase, std::string> progress_phase_visitor(std::string_view name) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == name) return static_cast<ProgressPhase>(i);
  }
  return std::unexpected(unknown_variant(name, kPhaseNames));
}

// A phase: its name as a string, or an object of one member named after it whose value is null
// or an empty object.
Step read_phase(const LineJson& value, ProgressPhase& out) {
  std::expected<ProgressPhase, std::string> phase;
  if (value.is_string()) {
    phase = progress_phase_visitor(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    const auto& members = value.get_ref<const LineObject&>();
    // Checked before front() is used, which an empty object does not allow: {} stops here with
    // "map with 0 members".
    if (members.size() != 1) {
      return std::unexpected("invalid value: map with " + std::to_string(members.size()) +
                             " members, expected a map with a single key");
    }
    const auto& [name, inner] = members.front();
    phase = progress_phase_visitor(name);
    // The name is judged before its value: {"warmup": 3} is reported as an unknown variant, while
    // {"load": 3} has a good name and fails on the 3.
    if (phase && !inner.is_null() && !(inner.is_object() && inner.empty())) {
      return std::unexpected(invalid_type(inner, "null or an empty map"));
    }
  } else {
    return std::unexpected(invalid_type(value, "enum ProgressPhase"));
  }
  // The caller's value is written only past this point, so a faulty phase leaves it as it was.
  if (!phase) return std::unexpected(std::move(phase.error()));
  out = *phase;
  return {};
}

std::expected<SidecarMessage, std::string> read_hello(LineObject& members) {
  Hello hello;
  // The lambda stores each member straight into hello and returns its fault, if any, as the Step.
  // Optional members absent from the line stay std::nullopt.
  Step step = read_fields<HelloField>(members, kHelloFields, [&](HelloField field, LineJson& value) {
    switch (field) {
      case HelloField::ProtocolVersion: return read_unsigned(value, hello.protocol_version);
      case HelloField::SelectedBackend: return read_optional_text(value, hello.selected_backend);
      case HelloField::Device: return read_optional_text(value, hello.device);
      case HelloField::DeviceType: return read_optional_text(value, hello.device_type);
      // Leaves the switch for the return below it, so every path returns without a default label,
      // which could hide a newly added field from compiler warnings.
      case HelloField::Gpu: break;
    }
    return read_optional_bool(value, hello.gpu);
  });
  return decoded_or_fault<SidecarMessage>(std::move(step), std::move(hello));
}

std::expected<SidecarMessage, std::string> read_response(LineObject& members) {
  Response response;
  Step step = read_fields<ResponseField>(members, kResponseFields, [&](ResponseField field, LineJson& value) {
                                           // With two fields this is a plain either-or; a third
                                           // entry in kResponseFields would be read as the error
                                           // text unless it gets a case of its own.
                                           return field == ResponseField::Text ? read_text(value, response.text)
                                                                               : read_optional_text(value, response.error);
                                         });
  return decoded_or_fault<SidecarMessage>(std::move(step), std::move(response));
}

std::expected<SidecarMessage, std::string> read_progress(LineObject& members) {
  Progress progress;
  Step step = read_fields<ProgressField>(members, kProgressFields, [&](ProgressField field, LineJson& value) {
                                           switch (field) {
                                             case ProgressField::Phase: return read_phase(value, progress.phase);
                                             case ProgressField::Tokens: return read_unsigned(value, progress.tokens);
                                             case ProgressField::ElapsedMs: break;
                                           }
                                           return read_unsigned(value, progress.elapsed_ms);
                                         });
  return decoded_or_fault<SidecarMessage>(std::move(step), progress);
}

// "token" and "done": one required text.
template <class Message>
std::expected<SidecarMessage, std::string> read_text_message(LineObject& members) {
  // Message must be an alternative of SidecarMessage with a std::string named text. The field
  // argument is ignored because kTextFields has a single entry.
  Message message;
  Step step = read_fields<TextField>(members, kTextFields, [&](TextField, LineJson& value) { return read_text(value, message.text); });
  return decoded_or_fault<SidecarMessage>(std::move(step), std::move(message));
}

std::expected<SidecarMessage, std::string> read_message(std::size_t tag, LineObject& members) {
  switch (static_cast<MessageTag>(tag)) {
    case MessageTag::Hello: return read_hello(members);
    // These three carry nothing, so members is not looked at and no other member of the object can
    // make them fail here.
    case MessageTag::Pong: return Pong{};
    case MessageTag::CpuFallback: return CpuFallback{};
    case MessageTag::Goodbye: return Goodbye{};
    case MessageTag::Response: return read_response(members);
    case MessageTag::Token: return read_text_message<Token>(members);
    case MessageTag::Progress: return read_progress(members);
    case MessageTag::Done: return read_text_message<Done>(members);
    case MessageTag::Error: break;
  }
  // Reached for MessageTag::Error, whose members are read by a shared helper instead of a table in
  // this namespace.
  Error error;
  Step step = read_error_fields(members, error.message);
  return decoded_or_fault<SidecarMessage>(std::move(step), std::move(error));
}

}  // namespace

// A new message needs a tag in kMessageTags, its MessageTag at the same place, a case in
// read_message and an alternative in SidecarMessage.
std::expected<SidecarMessage, std::string> parse_sidecar_message(std::string_view line) {
  return decode_tagged_line(line, kMessageTags, read_message);
}

}  // namespace palisor::sidecar
