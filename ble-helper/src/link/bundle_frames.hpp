// What a data-plane transfer may carry and what a completed one yields: the checks of an
// l2cap_mode command (the token grammar and the accepted member names), and the split of a
// completed transfer's bytes into an audio clip, a bundle chunk or a bundle abort by the bundle
// chunk frame (version 1, a 4-byte payload length and an 8-byte offset, big-endian, then at most
// 8192 payload bytes). Pure functions.
#pragma once

#include "engine/expectation.hpp"
#include "wire/state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace palisor::ble_helper::link {

inline constexpr std::size_t kBundleHeaderBytes = 14;
inline constexpr std::size_t kBundlePayloadLimit = 8192;

// A transfer expected as a voice clip.
struct AudioExpectation {
  std::optional<std::uint32_t> clip_id_hash;
  friend bool operator==(const AudioExpectation&, const AudioExpectation&) = default;
};
// What the receiver holds for the transfer under way.
using ReceiveExpectation = std::variant<AudioExpectation, engine::BundleExpectation>;

enum class BundleMemberKind : std::uint8_t { Manifest, Envelope, Journal, Clip };

// A value between double quotes with \" \\ \t \r \n \0 escapes and every other control or
// non-printable character (format characters such as U+200B, separators such as U+2028, spaces
// other than U+0020, unassigned code points) as \u{hex} of its code point.
std::string quote_value(std::string_view text);

// True for a token of 8 to 64 bytes of a-z, 0-9, "_" and "-" that starts with a letter or digit.
bool is_bundle_token(std::string_view token);
std::optional<BundleMemberKind> bundle_member_kind(std::string_view member_id);

// The expectation an l2cap_mode command asks for (none for "audio"), or its error text.
std::expected<engine::TransferExpectation, std::string> validate_l2cap_mode(
    std::string_view mode, const std::optional<std::string>& token, const std::optional<std::string>& member_id);

// The delivery of one completed transfer (an audio clip keeps the bytes without a copy); a bad
// bundle frame yields an abort with its reason.
wire::TransferDelivery parse_bundle_chunk_frame(ReceiveExpectation expectation, std::vector<std::uint8_t> payload);

}  // namespace palisor::ble_helper::link
