// The messages the desktop sends to the phone, tagged by "kind": the checkout messages (sealed),
// the bundle transfer messages (sealed, written by bundle_transfer's build_bundle_request) and the
// pairing and handshake messages (plain, wrapped in the helper command "pair_msg"). Each is "v",
// "kind" and the kind's members in a fixed order, compact, an absent optional member left out.
// Pure functions on owned values, any thread.
#pragma once

#include "companion/protocol/protocol_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::companion {

namespace message {

struct Offer {
  static constexpr std::string_view name = "offer";
  std::string packet_raw;  // Base64 of the packet text exactly as the front end gave it
};
struct Revoke {
  static constexpr std::string_view name = "revoke";
  std::string token;
};
struct DeleteAck {
  static constexpr std::string_view name = "delete_ack";
  std::string token;
};

struct BundleRequest {
  static constexpr std::string_view name = "request";
  std::string token;
  std::string member_id;
  std::uint64_t offset = 0;
};
struct BundleStop {
  static constexpr std::string_view name = "stop";
  std::string token;
};
struct BundleAck {
  static constexpr std::string_view name = "ack";
  std::string token;
  std::string manifest_sha256;
};

// The Base64 fields keep their text; the decoded bytes serve only the checks.
struct PairInit {
  static constexpr std::string_view name = "pair_init";
  std::string pub_key;  // 32 bytes
  std::uint32_t protocol_version = 2;
};
struct PairConfirm {
  static constexpr std::string_view name = "pair_confirm";
  std::string mac;  // 16 bytes
};
struct PairCommitAck {
  static constexpr std::string_view name = "pair_commit_ack";
  std::string mac;  // 16 bytes
};
struct PairCancel {
  static constexpr std::string_view name = "pair_cancel";
  std::string reason;  // "cancelled" or "timeout"
};
struct HelloAck {
  static constexpr std::string_view name = "hello_ack";
  std::string nonce;  // 16 bytes
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> last_seq_applied;
  std::string mac;  // 16 bytes
};

}  // namespace message

struct CheckoutMessage {
  std::uint8_t v = 2;
  std::variant<message::Offer, message::Revoke, message::DeleteAck> body;
};

struct BundleTransferMessage {
  std::uint8_t v = 2;
  std::variant<message::BundleRequest, message::BundleStop, message::BundleAck> body;
};

struct PairMessage {
  std::uint8_t v = 2;
  std::variant<message::PairInit, message::PairConfirm, message::PairCommitAck, message::PairCancel, message::HelloAck> body;
};

// The helper command each message travels in: "send_checkout", "revoke_checkout",
// "checkout_delete_ack"; "send_bundle"; "pair_msg".
std::string_view helper_command(const CheckoutMessage& message);
std::string_view helper_command(const BundleTransferMessage& message);
std::string_view helper_command(const PairMessage& message);

// The message's JSON text, "v" as it holds.
std::string serialize_checkout_message(const CheckoutMessage& message);

// Sets "v" to 2, checks the Base64 fields of the kind (the public key 32 bytes; a MAC, or the
// nonce and then the MAC, 16 bytes; the cancel reason "cancelled" or "timeout") and returns the
// helper line {"type":"pair_msg","payload":<message>} without its newline, or the display text of
// the first failure.
std::expected<std::string, std::string> build_pair_msg_command(PairMessage message);

}  // namespace palisor::companion
