// The messages of the inference program as this program reads them from its standard output,
// and their decoder: one line in, one message or one decode error text out. The reader of the
// program's output calls parse_sidecar_message for every line after the handshake.
// Pure functions, safe from any thread; a decoded message owns its texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace palisor::sidecar {

enum class ProgressPhase { Load, Prefill, Generate };

struct Hello {
  std::uint8_t protocol_version = 0;
  std::optional<std::string> selected_backend;
  std::optional<std::string> device;
  std::optional<std::string> device_type;
  std::optional<bool> gpu;
  bool operator==(const Hello&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct CpuFallback {
  bool operator==(const CpuFallback&) const = default;
};
struct Goodbye {
  bool operator==(const Goodbye&) const = default;
};
// The answer of a whole (not streamed) generation.
struct Response {
  std::string text;
  std::optional<std::string> error;
  bool operator==(const Response&) const = default;
};
struct Token {
  std::string text;
  bool operator==(const Token&) const = default;
};
struct Progress {
  ProgressPhase phase = ProgressPhase::Load;
  std::uint32_t tokens = 0;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const Progress&) const = default;
};
struct Done {
  std::string text;
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// The variants in the order of their tags: "hello", "pong", "cpu_fallback", "goodbye",
// "response", "token", "progress", "done", "error".
using SidecarMessage = std::variant<Hello, Pong, CpuFallback, Goodbye, Response, Token, Progress, Done, Error>;

// Decodes one output line (without its line end): a JSON object tagged by "type", members in
// any order, unknown members skipped. The error text names the first fault: malformed JSON,
// "trailing characters", the tag ("unknown variant `…`, expected one of `hello`, …",
// "duplicate field `type`", "missing field `type`"), each ending " at line 1 column {c}"; or,
// without position, a field ("missing field `text`", "duplicate field `text`") or a value of
// the wrong type or out of range.
std::expected<SidecarMessage, std::string> parse_sidecar_message(std::string_view line);

}  // namespace palisor::sidecar
