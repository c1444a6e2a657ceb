// The first-line handshake of both child programs: the first non-blank stdout line must be a
// "hello" whose "protocol_version" equals the expected one; the kinds of failure and their
// texts; and the reading of a missing handshake by the child's exit. Any thread.
#pragma once

#include "platform/clock/clock.hpp"
#include "platform/process/long_lived_child.hpp"
#include "child_io/line_source.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::sidecar {

struct SidecarHello {
  std::optional<std::string> selected_backend;
  std::optional<std::string> device;
  std::optional<bool> gpu;
  std::uint8_t protocol_version = 0;
};

struct HandshakeError {
  enum class Kind { TimedOut, NoHandshake, NotHello, UnexpectedType, VersionMismatch, ProgramError, ExitedEarly };
  Kind kind = Kind::NoHandshake;
  std::string program;
  std::uint64_t seconds = 0;      // TimedOut
  std::string quoted;             // NotHello, UnexpectedType, ProgramError: first 200 characters
  std::uint8_t expected = 0;      // VersionMismatch
  std::uint64_t received = 0;     // VersionMismatch
  std::uint32_t exit_code = 0;    // ExitedEarly
};

// Reads lines from `source` until the first non-blank one (blank lines count against the one
// deadline) and checks it; on success writes "[sidecar:{}] protocol v{} ok" to `diagnostic`.
std::expected<SidecarHello, HandshakeError> await_sidecar_hello(child_io::LineSource& source, clock::Clock& clock,
                                                                clock::Duration timeout, std::string_view program,
                                                                std::uint8_t expected_version,
                                                                const std::function<void(std::string_view)>& diagnostic);

// A missing handshake becomes exited early when the child ends within `exit_wait` with a
// non-zero code; every other error is returned as it is.
HandshakeError explain_missing_handshake(HandshakeError error, process::LongLivedChild& child, clock::Clock& clock,
                                         clock::Duration exit_wait);

// The failure's text, for example "[sidecar:palisor-infer] no handshake received — binary may be
// outdated. Reinstall required."
std::string handshake_failure_message(const HandshakeError& error);

}  // namespace palisor::sidecar
