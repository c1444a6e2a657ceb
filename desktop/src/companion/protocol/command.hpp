// Command: one checked message of the phone, and parse_command, which reads it from the bytes
// as received (strict JSON, bounded) and runs the schema's checks in their fixed order. Also the
// checks that other readers and writers share. Pure functions without state, locks or logs; any
// thread.
#pragma once

#include "companion/protocol/command_body.hpp"
#include "companion/protocol/protocol_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::companion {

// Bounds of a phone message, refused before any other work: longer input, and arrays or objects
// nested deeper (the message object is level 1). Valid messages are flat and far below both.
inline constexpr std::size_t kMaxCommandBytes = 65536;
inline constexpr int kMaxCommandDepth = 8;

// The protocol version of the companion messages.
inline constexpr std::uint64_t kProtocolVersion = 2;

struct Command {
  std::uint8_t v = 0;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> ts_ms;
  std::optional<std::string> session_token;
  CommandBody body;
};

// The kind classes of the checks and of the bridge.
bool is_session_command(const CommandBody& body);
// hello, pair_response, pair_commit, pair_cancel and hello_confirm: accepted outside an envelope.
bool is_plaintext_kind(const CommandBody& body);

// Reads and checks one phone message. Reading: one JSON object; "v" an integer 0 to 255 and
// required, "seq" and "ts_ms" unsigned 64-bit or null, "session_token" a text or null, each at
// most once; every other member goes to the body reader once the object has ended (a missing "v"
// first). A reading fault is `Json`. Then the checks in order, the first failure being the
// result: version, stamps of session commands, the token of request_state, the texts and labels
// of abc_tag, activity_change, hello, the Base64 fields of pair_response, pair_commit and
// hello_confirm, and the reason of pair_cancel.
std::expected<Command, ProtocolError> parse_command(std::string_view bytes);

// An absent list passes; more than 8 labels is TooManyCustomLabels; then for each label in
// order: blank after trimming White_Space is EmptyLabel, more than 40 characters LabelTooLong,
// no letter or number LabelWithoutLettersOrDigits.
std::expected<void, ProtocolError> validate_custom_labels(std::string_view field,
                                                          const std::optional<std::vector<std::string>>& labels);

// Exactly 64 bytes of 0-9 and a-f, else PairingFieldInvalid "pairing_id" with "must be 64
// lowercase hex characters, got {} chars" (the character count).
std::expected<void, ProtocolError> validate_pairing_id(std::string_view text);

// The bytes of a pairing field's canonical standard Base64, or PairingFieldInvalid naming the
// field with the decoder's fault or "expected {} bytes, got {}".
std::expected<std::vector<std::uint8_t>, ProtocolError> decode_pair_field(std::string_view field, std::string_view text,
                                                                          std::size_t expected_bytes);

enum class CancelReason : std::uint8_t { Cancelled, Timeout, AlreadyPaired };

// "cancelled" and "timeout", and "already_paired" only when allowed; anything else is
// PairingCancelReasonInvalid with the text received and the accepted words.
std::expected<CancelReason, ProtocolError> parse_cancel_reason(std::string_view reason, bool allow_already_paired);

}  // namespace palisor::companion
