/*
 * Checks the greeting of a freshly started child program and turns a failed greeting into text for
 * the user. await_sidecar_hello yields either the hello or an error whose kind says which check
 * failed first. A caller that still has the child can pass that error through
 * explain_missing_handshake, which may sharpen it with the exit code, before
 * handshake_failure_message words it. Nothing is kept between calls; the error value carries
 * everything the message needs.
 */
#include "sidecar/handshake.hpp"

#include "core/json.hpp"
#include "child_io/line_text.hpp"
#include "sidecar/stderr_capture.hpp"

#include <fmt/format.h>

#include <chrono>

namespace palisor::sidecar {
namespace {

using Kind = HandshakeError::Kind;

// Fills only what every kind has; the caller adds the fields of its own kind, and the others keep
// their defaults.
HandshakeError error_of(Kind kind, std::string_view program) {
  HandshakeError error;
  error.kind = kind;
  error.program = program;
  return error;
}

// The text comes from the child and may hold any bytes, so it is made valid UTF-8 before it is cut
// by characters.
HandshakeError quoting(Kind kind, std::string_view program, std::string_view text) {
  HandshakeError error = error_of(kind, program);
  error.quoted = child_io::first_chars(child_io::valid_utf8(text), 200);
  return error;
}

// A member of the wrong type counts as absent: "device": 5 gives no device and does not fail the
// handshake.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::expected<SidecarHello, HandshakeError> await_sidecar_hello(child_io::LineSource& source, clock::Clock& clock,
                                                                clock::Duration timeout, std::string_view program,
                                                                std::uint8_t expected_version,
                                                                const std::function<void(std::string_view)>& diagnostic) {
  // Fixed once, so blank lines cannot extend the wait: with a timeout of 10 s, a blank line after
  // 4 s leaves 6 s for the next.
  const clock::SteadyTime deadline = clock.now_steady() + timeout;
  std::string line;
  for (;;) {
    auto outcome = child_io::recv_child_line(source, clock, deadline - clock.now_steady());
    if (outcome.kind == WaitKind::TimedOut) {
      HandshakeError error = error_of(Kind::TimedOut, program);
      // Reports the configured timeout, not the time spent, cut to whole seconds: 1500 ms reads as
      // 1.
      error.seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      return std::unexpected(error);
    }
    if (outcome.kind == WaitKind::Closed) return std::unexpected(error_of(Kind::NoHandshake, program));
    // Copied into a string declared outside the loop, because `outcome` ends with each round while
    // the line is parsed and quoted later.
    line = std::string(child_io::trim_white_space(outcome.item->text));
    if (!line.empty()) break;
  }
  auto parsed = parse_json(line);
  // No second line is tried: a stray log line or a bare 42 ahead of the hello fails the handshake
  // here.
  if (!parsed || !parsed->is_object()) return std::unexpected(quoting(Kind::NotHello, program, line));
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return std::unexpected(quoting(Kind::NotHello, program, line));
  const std::string tag = type->get<std::string>();
  // Tested ahead of the hello check so that the child's own reason is reported; without a text
  // message the whole line is quoted instead.
  if (tag == "error") {
    auto message = parsed->find("message");
    if (message != parsed->end() && message->is_string()) {
      return std::unexpected(quoting(Kind::ProgramError, program, message->get<std::string>()));
    }
    return std::unexpected(quoting(Kind::ProgramError, program, line));
  }
  if (tag != "hello") return std::unexpected(quoting(Kind::UnexpectedType, program, tag));
  auto version = parsed->find("protocol_version");
  // Accepts any integer from 0 up; -1, 3.0 and "3" are refused. The sign has to be checked before
  // the unsigned read below, which would turn -1 into a huge number.
  if (version == parsed->end() || !(version->is_number_unsigned() || (version->is_number_integer() && *version >= 0))) {
    return std::unexpected(quoting(Kind::NotHello, program, line));
  }
  // Compared at full width: narrowed to 8 bits, a version of 257 would pass for 1.
  const std::uint64_t received = version->get<std::uint64_t>();
  if (received != expected_version) {
    HandshakeError error = error_of(Kind::VersionMismatch, program);
    error.expected = expected_version;
    error.received = received;
    return std::unexpected(error);
  }
  // From here nothing fails: these members are optional, and an absent `gpu` stays distinct from
  // false.
  SidecarHello hello;
  hello.selected_backend = string_member(*parsed, "selected_backend");
  hello.device = string_member(*parsed, "device");
  if (auto gpu = parsed->find("gpu"); gpu != parsed->end() && gpu->is_boolean()) hello.gpu = gpu->get<bool>();
  hello.protocol_version = expected_version;
  // Calling an empty std::function would throw, so the callback may be left out.
  if (diagnostic) diagnostic(fmt::format("[sidecar:{}] protocol v{} ok", program, expected_version));
  return hello;
}

HandshakeError explain_missing_handshake(HandshakeError error, process::LongLivedChild& child, clock::Clock& clock,
                                         clock::Duration exit_wait) {
  // Returning first spares the other kinds the wait for an exit.
  if (error.kind != Kind::NoHandshake) return error;
  const auto code = child.wait(clock, exit_wait);
  // A child still running, or one that ended with 0, gives no better explanation, so the error
  // stays NoHandshake.
  if (!code || *code == 0) return error;
  error.kind = Kind::ExitedEarly;
  // The cast keeps the bits of a negative code: -1 is stored as 4294967295 and becomes -1 again
  // when the message is made.
  error.exit_code = static_cast<std::uint32_t>(*code);
  return error;
}

std::string handshake_failure_message(const HandshakeError& e) {
  switch (e.kind) {
    case Kind::TimedOut:
      return fmt::format("[sidecar:{}] no handshake within {}s — binary may be outdated. Reinstall required.",
                         e.program, e.seconds);
    case Kind::NoHandshake:
      return fmt::format("[sidecar:{}] no handshake received — binary may be outdated. Reinstall required.",
                         e.program);
    // The quoted text differs: the whole line for NotHello, only the tag for UnexpectedType.
    case Kind::NotHello:
    case Kind::UnexpectedType:
      return fmt::format("[sidecar:{}] expected hello, got: {} — binary may be outdated. Reinstall required.",
                         e.program, e.quoted);
    case Kind::VersionMismatch:
      return fmt::format(
          "[sidecar:{}] protocol version mismatch — host expects {}, sidecar reports {}. Reinstall required.",
          e.program, e.expected, e.received);
    case Kind::ProgramError:
      return fmt::format("[sidecar:{}] {}", e.program, e.quoted);
    case Kind::ExitedEarly:
      return fmt::format("[sidecar:{}] {}", e.program,
                         explain_exit_status(static_cast<std::int32_t>(e.exit_code), true));
  }
  // Reached only by a value outside the enum. With no default case, the compiler can warn when a
  // new kind lacks its text.
  return {};
}

}  // namespace palisor::sidecar
