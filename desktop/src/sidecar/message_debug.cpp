/*
 * Renders a message variant as one line of text. debug_sidecar_message() visits it with Debug,
 * whose overload for the held kind builds the text with fmt, passing strings through
 * debug_quoted() and optional fields through optional_debug().
 */
#include "sidecar/message_debug.hpp"

#include <fmt/format.h>

namespace palisor::sidecar {
namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

// Strings are quoted inside the wrapper, so "cpu" gives Some("cpu") while the number 3 gives
// Some(3); an empty string stays distinct from an absent one.
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some({})", debug_quoted(*value));
  else return fmt::format("Some({})", *value);
}

std::string_view phase_debug(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::Load: return "Load";
    case ProgressPhase::Prefill: return "Prefill";
    case ProgressPhase::Generate: return "Generate";
  }
  // Reached only by a value outside the named phases, which then reads as Load.
  return "Load";
}

// std::visit needs a callable overload for each alternative, so a message kind added without one
// fails to compile. In the format strings, doubled braces print as single ones.
struct Debug {
  std::string operator()(const Hello& m) const {
    return fmt::format("Hello {{ protocol_version: {}, selected_backend: {}, device: {}, device_type: {}, gpu: {} }}",
                       m.protocol_version, optional_debug(m.selected_backend), optional_debug(m.device),
                       optional_debug(m.device_type), optional_debug(m.gpu));
  }
  std::string operator()(const Pong&) const { return "Pong"; }
  std::string operator()(const CpuFallback&) const { return "CpuFallback"; }
  std::string operator()(const Goodbye&) const { return "Goodbye"; }
  std::string operator()(const Response& m) const {
    return fmt::format("Response {{ text: {}, error: {} }}", debug_quoted(m.text), optional_debug(m.error));
  }
  std::string operator()(const Token& m) const { return fmt::format("Token {{ text: {} }}", debug_quoted(m.text)); }
  std::string operator()(const Progress& m) const {
    return fmt::format("Progress {{ phase: {}, tokens: {}, elapsed_ms: {} }}", phase_debug(m.phase), m.tokens,
                       m.elapsed_ms);
  }
  std::string operator()(const Done& m) const { return fmt::format("Done {{ text: {} }}", debug_quoted(m.text)); }
  std::string operator()(const Error& m) const { return fmt::format("Error {{ message: {} }}", debug_quoted(m.message)); }
};

}  // namespace

std::string debug_sidecar_message(const SidecarMessage& message) { return std::visit(Debug{}, message); }

}  // namespace palisor::sidecar
