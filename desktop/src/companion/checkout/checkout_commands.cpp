/*
 * Sends check-out offers and revocations to the phone and answers the waiting command with one
 * word or an error. Each request is checked against the link state, then registered as a pending
 * acknowledgement, sealed, and given a timer. The answer comes from whichever is first: a refusal,
 * the registered deliverer, or the timer's "no_response". The link and capability records are
 * shared with the rest of the bridge and read under their own mutexes.
 */
#include "companion/checkout/checkout_commands.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/protocol/desktop_messages.hpp"
#include "companion/protocol/manifest.hpp"
#include "companion/sealed_send.hpp"
#include "companion/session/inbound.hpp"
#include "core/base64.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace palisor::companion {
namespace {

using command::Completion;

// Wraps the error's code text as a failed outcome, ready to hand to an answer.
std::unexpected<std::string> code(CheckoutError error) { return std::unexpected(std::string(checkout_code_text(error))); }

// The deliverer of a waiting command: the first word answers it.
std::function<void(std::string)> deliverer(const AckAnswer& answer) {
  // Each word counts as a successful outcome, "no_response" included; only refusals and sealing
  // failures reach the command as errors.
  return [answer](std::string word) { answer(std::move(word)); };
}

void start_wait(const AppHandle& app, const std::shared_ptr<BleBridgeState>& bridge, const std::string& token,
                AckKind kind, std::string_view type, const std::string& payload, const AckAnswer& answer,
                bool code_texts) {
  // Two deliverers are made from the same answer, one for the pending entry and one for the timer
  // below.
  auto waiter = send_with_pending_ack(*bridge, token, kind, type, payload, deliverer(answer));
  if (!waiter) {
    // An offer reports the error's code, a revocation its message text. No timer is started on
    // this path, so the command is answered once.
    answer(std::unexpected(std::string(code_texts ? checkout_code_text(waiter.error())
                                                  : checkout_message_text(waiter.error()))));
    return;
  }
  await_ack_outcome(app, bridge, token, kind, *waiter, deliverer(answer));
}

}  // namespace

std::expected<std::uint64_t, CheckoutError> send_with_pending_ack(BleBridgeState& bridge, const std::string& token,
                                                                 AckKind kind, std::string_view type,
                                                                 std::string_view payload,
                                                                 std::function<void(std::string)> deliver) {
  // Registered before the payload is handed over, since a quick reply would otherwise find no
  // waiter.
  const std::uint64_t waiter = insert_pending_ack(bridge, token, kind, std::move(deliver));
  auto sealed = seal_session_payload(bridge, type, payload);
  if (!sealed) {
    (void)remove_pending_ack(bridge, token, kind, waiter);
    // The entry has been taken out again and its deliverer not called here, so the caller must
    // report this error itself.
    return std::unexpected(checkout_error_of(sealed.error()));
  }
  // The number names this one entry, so a later removal can tell it from another wait for the same
  // token and kind.
  return waiter;
}

// The timer owns copies of all it needs, and its shared pointer keeps the bridge state alive until
// it has run. Nothing here cancels it when an acknowledgement arrives.
void await_ack_outcome(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, std::string token, AckKind kind,
                       std::uint64_t waiter, std::function<void(std::string)> deliver) {
  (void)app.runtime().call_after(kAckWait, [bridge = std::move(bridge), token = std::move(token), kind, waiter,
                                            deliver = std::move(deliver)] {
    (void)remove_pending_ack(*bridge, token, kind, waiter);
    // Called whether or not the entry was still pending, so the deliverer must tolerate a second
    // word and keep the first.
    deliver("no_response");
  });
}

void offer_checkout(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, const std::string& packet_raw,
                    AckAnswer answer) {
  // The raw packet is wrapped first and read back from the wrapped message, so what is checked is
  // the same message that is later sent.
  const CheckoutMessage offer{2, message::Offer{base64::encode(packet_raw)}};
  auto packet = read_checkout_packet(offer);
  // The packet is judged before the link, so a bad packet gives PacketInvalid even with no phone
  // connected.
  if (!packet || !check_checkout_packet(*packet)) return answer(code(CheckoutError::PacketInvalid));
  {
    std::lock_guard lock(bridge->link_mutex);
    if (!bridge->link.connected) return answer(code(CheckoutError::NotConnected));
    if (!bridge->link.checkout_capable) return answer(code(CheckoutError::NotCapable));
  }
  std::vector<std::string> capabilities;
  {
    std::lock_guard lock(bridge->capabilities_mutex);
    // Copied so that the comparison with the manifest runs without the lock. A phone that has
    // reported no capabilities is compared as an empty list.
    if (bridge->phone_capabilities) capabilities = *bridge->phone_capabilities;
  }
  if (peer_capability_refusal(packet->manifest.body, capabilities)) return answer(code(CheckoutError::PeerUnsupported));
  // The packet goes out as the front end wrote it: no host name, capabilities or role rewrite.
  start_wait(app, bridge, packet->token, AckKind::Checkout, "send_checkout", serialize_checkout_message(offer), answer,
             true);
}

// Needs only a token, with no packet to check and no look at the phone's capability list. Errors
// are given as message texts, unlike the codes of an offer.
void revoke_checkout(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, const std::string& token,
                     AckAnswer answer) {
  {
    std::lock_guard lock(bridge->link_mutex);
    if (!bridge->link.connected) return answer(std::unexpected(std::string("phone not connected")));
    if (!bridge->link.checkout_capable) {
      return answer(std::unexpected(std::string("phone app does not support check-out — update the companion app")));
    }
  }
  // Built after the link's lock is released, so the link may drop before the sending; sealing then
  // decides the outcome.
  const std::string payload = serialize_checkout_message(CheckoutMessage{2, message::Revoke{token}});
  start_wait(app, bridge, token, AckKind::Revoke, "revoke_checkout", payload, answer, false);
}

std::vector<command::CommandSpec> checkout_wait_commands() {
  using command::App;
  using command::State;
  using command::Text;
  std::vector<command::CommandSpec> list;
  // The markers after the function stand in the order of its parameters behind the completion:
  // state, text argument, application. They must be changed together.
  list.push_back(command::make_deferred_command(
      "companion_send_checkout",
      [](Completion<std::string> done, std::shared_ptr<BleBridgeState> bridge, std::string packet_raw, AppHandle& app) {
        // The completion is copied into the answer, because the function returns long before the
        // phone's word or the timer arrives.
        offer_checkout(app, std::move(bridge), packet_raw,
                       [done](std::expected<std::string, std::string> outcome) { done.answer(std::move(outcome)); });
      },
      State<BleBridgeState>{}, Text{"packetRaw"}, App{}));
  list.push_back(command::make_deferred_command(
      "companion_revoke_checkout",
      [](Completion<std::string> done, std::shared_ptr<BleBridgeState> bridge, std::string token, AppHandle& app) {
        // The token goes on as the front end gave it; the revocation is registered under
        // AckKind::Revoke, apart from an offer's wait for the same token.
        revoke_checkout(app, std::move(bridge), token,
                        [done](std::expected<std::string, std::string> outcome) { done.answer(std::move(outcome)); });
      },
      State<BleBridgeState>{}, Text{"token"}, App{}));
  return list;
}

}  // namespace palisor::companion
