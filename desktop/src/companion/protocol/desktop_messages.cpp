/*
 * Writes the desktop's checkout and pairing messages as JSON text and names the helper command for
 * each message family. write_tagged_message supplies the shared head and calls back into the
 * write_members overload for the kind held by the variant. Checkout messages are written without
 * checks, while pairing messages must pass check_pair_message before any text is built.
 */
#include "companion/protocol/desktop_messages.hpp"

#include "companion/protocol/command.hpp"
#include "companion/protocol/compact_writer.hpp"

#include <utility>

namespace palisor::companion {
namespace {

void write_members(CompactWriter& out, const message::Offer& offer) { out.key("packet_raw").string(offer.packet_raw); }
void write_members(CompactWriter& out, const message::Revoke& revoke) { out.key("token").string(revoke.token); }
void write_members(CompactWriter& out, const message::DeleteAck& ack) { out.key("token").string(ack.token); }
void write_members(CompactWriter& out, const message::PairInit& init) {
  out.key("pub_key").string(init.pub_key).key("protocol_version").unsigned_integer(init.protocol_version);
}
void write_members(CompactWriter& out, const message::PairConfirm& confirm) { out.key("mac").string(confirm.mac); }
void write_members(CompactWriter& out, const message::PairCommitAck& ack) { out.key("mac").string(ack.mac); }
void write_members(CompactWriter& out, const message::PairCancel& cancel) { out.key("reason").string(cancel.reason); }
void write_members(CompactWriter& out, const message::HelloAck& ack) {
  out.key("nonce").string(ack.nonce).key("epoch").unsigned_integer(ack.epoch);
  if (ack.last_seq_applied) out.key("last_seq_applied").unsigned_integer(*ack.last_seq_applied);
  out.key("mac").string(ack.mac);
}

// An overloaded name cannot be passed as an argument, so this lambda stands for the whole set. An
// overload for a new kind has to be declared above it to be found.
constexpr auto kWriteMembers = [](CompactWriter& out, const auto& kind) { write_members(out, kind); };

using Check = std::expected<void, ProtocolError>;

Check check_field(std::string_view field, std::string_view text, std::size_t bytes) {
  // Only success or the error matters here; the decoded bytes are dropped and the message keeps
  // its Base64 text.
  auto decoded = decode_pair_field(field, text, bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

Check check_pair_message(const PairMessage& message) {
  return std::visit([](const auto& kind) -> Check {
    using Kind = std::decay_t<decltype(kind)>;
    if constexpr (std::is_same_v<Kind, message::PairInit>) {
      return check_field("pub_key", kind.pub_key, 32);
    } else if constexpr (std::is_same_v<Kind, message::PairConfirm> || std::is_same_v<Kind, message::PairCommitAck>) {
      return check_field("mac", kind.mac, 16);
    } else if constexpr (std::is_same_v<Kind, message::PairCancel>) {
      auto reason = parse_cancel_reason(kind.reason, /*allow_already_paired=*/false);
      if (!reason) return std::unexpected(std::move(reason.error()));
      return {};
    } else {
      // HelloAck arrives here by elimination, so a kind added to PairMessage without its own
      // branch would land here too. When both fields are bad, the nonce's error is the one
      // reported.
      if (auto nonce = check_field("nonce", kind.nonce, 16); !nonce) return nonce;
      return check_field("mac", kind.mac, 16);
    }
  }, message.body);
}

}  // namespace

std::string_view helper_command(const CheckoutMessage& message) {
  // The cases follow the order of alternatives in CheckoutMessage's variant; reordering them there
  // would change the command without a compile error.
  switch (message.body.index()) {
    case 0: return "send_checkout";
    case 1: return "revoke_checkout";
    default: return "checkout_delete_ack";
  }
}

std::string_view helper_command(const BundleTransferMessage&) { return "send_bundle"; }
std::string_view helper_command(const PairMessage&) { return "pair_msg"; }

std::string serialize_checkout_message(const CheckoutMessage& message) {
  return write_tagged_message(message.v, message.body, kWriteMembers);
}

std::expected<std::string, std::string> build_pair_msg_command(PairMessage message) {
  // The message was taken by value, so this overrides the caller's version without touching the
  // caller's copy.
  message.v = 2;
  if (auto ok = check_pair_message(message); !ok) return std::unexpected(ok.error().display());
  // The message is already JSON text and is spliced in unescaped, giving for example
  // {"type":"pair_msg","payload":{"v":2,"kind":"pair_cancel","reason":"timeout"}}.
  return R"({"type":"pair_msg","payload":)" + write_tagged_message(message.v, message.body, kWriteMembers) + "}";
}

}  // namespace palisor::companion
