/*
 * Turns one helper event into at most one action. handle_cmd_event decodes the payload,
 * accept_inbound_cmd parses it in the clear or opens its sealed frame, and the command then goes
 * to the handler for its kind or, for the remaining kinds, through gate_phone_command to the page.
 * The functions share the slots of BleBridgeState, which have separate mutexes; where
 * live_session_mutex is held together with another slot's mutex, it is taken first. Checkout and
 * revoke acknowledgements leave by a side path: a waiter registered with insert_pending_ack is
 * released by replacement, removal or completion.
 */
#include "companion/session/inbound.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/driver_supervisor.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/protocol/command_event.hpp"
#include "companion/session/handshake.hpp"
#include "companion/session/inbound_routes.hpp"
#include "companion/sealed_send.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <utility>

namespace palisor::companion {
namespace {

using Verdict = GateVerdict::Kind;

// The view borrows the bytes without copying them, so it is valid only while their buffer lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether `text` is a JSON object whose "session_token" is the string `token`.
bool carries_token(std::string_view text, std::string_view token) {
  // Exceptions are turned off for this parse: malformed text gives a discarded value, which is not
  // an object, so the answer is false rather than a throw.
  const Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto found = parsed.find("session_token");
  // The string test has to come before get_ref, which throws when the value has another type.
  return found != parsed.end() && found->is_string() && found->get_ref<const std::string&>() == token;
}

// The momentary-time answer's interval when the message is one, checked against the open prompt.
std::optional<std::uint32_t> mts_answer_interval(const CommandBody& body, const std::optional<std::uint32_t>& prompt) {
  // These two kinds are read without looking at the prompt. An interval they carry while no prompt
  // is open therefore reaches the gate's comparison and is refused there.
  if (const auto* mark = std::get_if<body::MarkMts>(&body)) return mark->interval;
  if (const auto* finish = std::get_if<body::FinishMts>(&body)) return finish->interval;
  if (const auto* mark = std::get_if<body::Mark>(&body)) {
    // A mark without an interval is no answer at all and passes the gate as an ordinary live
    // command.
    if (!mark->interval) return std::nullopt;
    // A plain mark of an interval session carries no answer while no prompt is open.
    if (!mark->value && !prompt) return std::nullopt;
    // With a prompt open for interval 4, a mark for interval 4 is forwarded, while one for
    // interval 3 returns 3 here and the gate refuses it.
    return mark->interval;
  }
  return std::nullopt;
}

// Folds the kind tests with ||, so it stops at the first kind that matches.
template <class... Kinds>
bool is_one_of(const CommandBody& body) {
  return (std::holds_alternative<Kinds>(body) || ...);
}


}  // namespace

std::optional<AcceptedCommand> accept_inbound_cmd(BleBridgeState& bridge, std::span<const std::uint8_t> bytes) {
  // A message that parses but is not a plaintext kind is not accepted here. Its raw bytes go on to
  // the frame opening, so a live command has to arrive sealed.
  if (auto clear = parse_command(as_text(bytes)); clear && is_plaintext_kind(clear->body)) {
    return AcceptedCommand{std::move(*clear), bridge.pairing_generation.load()};
  }
  std::vector<std::uint8_t> payload;
  std::uint64_t generation = 0;
  {
    // Held from the session check to the seq update, so that the key, the epoch and last_recv_seq
    // all belong to the same established session.
    std::lock_guard lock(bridge.handshake_mutex);
    auto& session = bridge.handshake.established;
    if (!session) {
      logging::warn(kBridgeTarget, "envelope: inbound cmd arrived with no established session — dropped");
      return std::nullopt;
    }
    auto opened = companion_crypto::open_session_frame(session->p2d_key.view(), bytes);
    // The seq must grow but may skip: after 7, frames 7 and 5 are refused, while 8 or 12 is
    // accepted. The test of opened comes first because the others dereference it.
    if (!opened || opened->plane != 1 || opened->epoch != session->epoch || opened->seq <= session->last_recv_seq) {
      logging::warn(kBridgeTarget,
                    "envelope: inbound cmd failed to open (bad mac, wrong epoch, or stale/replayed seq) — dropped");
      return std::nullopt;
    }
    // Moved only once every test has passed, so a frame that fails to open cannot push the counter
    // forward.
    session->last_recv_seq = opened->seq;
    generation = bridge.pairing_generation.load();
    payload = std::move(opened->payload);
  }
  auto message = parse_command(as_text(payload));
  if (!message) {
    logging::warn(kBridgeTarget, "envelope: verified payload ({} bytes) failed to parse as Command — dropped",
                  payload.size());
    return std::nullopt;
  }
  return AcceptedCommand{std::move(*message), generation};
}

std::optional<std::string> current_state_for_request(BleBridgeState& bridge, const Command& message) {
  // An empty token counts as a missing one; the request then gets no state.
  if (!message.session_token || message.session_token->empty()) return std::nullopt;
  const std::string& token = *message.session_token;
  std::optional<std::string> taken;
  {
    // Kept while the state slot is copied, so the session cannot open or close between choosing
    // the slot and reading it.
    std::lock_guard lock(bridge.live_session_mutex);
    if (!bridge.live_session.token) {
      taken = copy_slot(bridge.ended_state_mutex, bridge.ended_state);
    } else if (*bridge.live_session.token == token) {
      taken = copy_slot(bridge.last_state_mutex, bridge.last_state);
    } else {
      return std::nullopt;
    }
  }
  // open_live_session sets the new token before it clears last_state, so the slot can briefly hold
  // the previous session's text. Checking the token inside the text keeps that from being sent as
  // the new session's state.
  if (!taken || !carries_token(*taken, token)) return std::nullopt;
  return taken;
}

std::optional<std::uint32_t> parse_clip_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test guards front(), for instance when the text was just "+". Asking for a digit
  // first also refuses a second sign, as in "++5".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses overflow and leftovers: "4294967296" is out of range and "42a" stops before its end,
  // while "+007" gives 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t insert_pending_ack(BleBridgeState& bridge, std::string token, AckKind kind,
                                 std::function<void(std::string)> deliver) {
  // Shared by all calls and never reset, so each registration gets its own number even when token
  // and kind repeat.
  static std::atomic<std::uint64_t> next_waiter{1};
  const std::uint64_t waiter = next_waiter.fetch_add(1);
  std::function<void(std::string)> released;
  {
    std::lock_guard lock(bridge.pending_acks_mutex);
    // On an existing pair try_emplace leaves the entry alone, so the old callback can be moved out
    // before the new waiter overwrites it.
    auto [entry, inserted] = bridge.pending_acks.try_emplace({std::move(token), kind});
    if (!inserted) released = std::move(entry->second.deliver);
    entry->second = PendingAck{waiter, std::move(deliver)};
  }
  // Called after the lock is released, so the callback may itself use the pending acks without
  // deadlocking on their mutex.
  if (released) released("no_response");
  return waiter;
}

// The waiter number protects a successor: if waiter 5 was replaced by waiter 6, removing with 5
// returns false and leaves 6 registered. False also means that the entry was already completed.
// The callback is dropped without being called.
bool remove_pending_ack(BleBridgeState& bridge, const std::string& token, AckKind kind, std::uint64_t waiter) {
  std::lock_guard lock(bridge.pending_acks_mutex);
  auto found = bridge.pending_acks.find({token, kind});
  if (found == bridge.pending_acks.end() || found->second.waiter != waiter) return false;
  bridge.pending_acks.erase(found);
  return true;
}

void complete_pending_ack(BleBridgeState& bridge, const std::string& token, AckKind kind, std::string outcome) {
  std::function<void(std::string)> reply;
  {
    std::lock_guard lock(bridge.pending_acks_mutex);
    // Taking the callback and erasing the entry under one lock means that an outcome is delivered
    // at most once; a repeated ack finds nothing and ends in the warning.
    if (auto found = bridge.pending_acks.find({token, kind}); found != bridge.pending_acks.end()) {
      reply = std::move(found->second.deliver);
      bridge.pending_acks.erase(found);
    }
  }
  if (!reply) {
    logging::warn(kBridgeTarget, "{} ack for token {} with no pending entry (late, fire-and-forget, or wrong kind) — dropped",
                  ack_kind_name(kind), quoted_for_log(token));
    return;
  }
  // A waiter that has gone leaves the word to no one.
  reply(std::move(outcome));
}

// The stages run in order and the first one that returns decides. Acknowledgements and the kinds
// forwarded directly are settled before the live checks, so they need no open session, matching
// token or growing seq. A voice_clip_start only records its clip and then still has to pass those
// checks.
GateVerdict gate_phone_command(BleBridgeState& bridge, const Command& message) {
  const CommandBody& body = message.body;
  if (std::holds_alternative<body::End>(body) && message.session_token) {
    bool closed = false;
    {
      // Only the flag is read under this lock; copying the ended text and sending it happen
      // without it.
      std::lock_guard lock(bridge.live_session_mutex);
      closed = !bridge.live_session.token;
    }
    if (closed) {
      auto ended = copy_slot(bridge.ended_state_mutex, bridge.ended_state);
      // The ended text must name the phone's own session; an end for any other one goes on to the
      // checks below.
      if (ended && carries_token(*ended, *message.session_token)) {
        // The phone missed the desktop's end: tell it again instead of forwarding a stale end.
        if (auto sent = send_sealed_helper_command(bridge, "update_state", *ended); !sent) {
          logging::warn(kBridgeTarget, "remote-End retry resend failed: {}", sent.error());
        }
        return {Verdict::Drop};
      }
    }
  }
  if (const auto* start = std::get_if<body::VoiceClipStart>(&body)) {
    // Kept until the clip slot is written. close_live_session clears the session record before it
    // resets the slot, so an entry written here is either reset by that close or not written at
    // all.
    std::lock_guard lock(bridge.live_session_mutex);
    if (bridge.live_session.token) {
      if (auto clip = parse_clip_id(start->clip_id)) {
        std::lock_guard slot(bridge.expected_clip_mutex);
        bridge.expected_clip = ExpectedClip{*bridge.live_session.token, *clip};
      } else {
        logging::warn(kBridgeTarget, "voice_clip_start with unparseable clip_id ({}) — leaving existing slot untouched",
                      quoted_for_log(start->clip_id));
      }
    }
  }
  if (const auto* ack = std::get_if<body::CheckoutAck>(&body)) {
    complete_pending_ack(bridge, ack->token, AckKind::Checkout, std::string(enum_name(ack->outcome)));
    return {Verdict::Drop};
  }
  if (const auto* ack = std::get_if<body::RevokeAck>(&body)) {
    complete_pending_ack(bridge, ack->token, AckKind::Revoke, std::string(enum_name(ack->outcome)));
    return {Verdict::Drop};
  }
  if (is_one_of<body::PairResponse, body::PairCommit>(body)) {
    // Only a key or MAC that did not decode gets here; the page never sees pairing traffic.
    logging::warn(kBridgeTarget, "{} with an undecodable key or mac — dropped", command_name(body));
    return {Verdict::Drop};
  }
  // These kinds are not tied to a live session, so they pass without touching last_accepted_seq.
  if (is_one_of<body::RequestState, body::BundleAvailable, body::BundleError, body::PairCancel, body::HelloConfirm,
                body::Reconcile>(body)) {
    return {Verdict::Forward};
  }
  // Held to the end of the function, so the token, seq and prompt checks see one session, and
  // update_live_state cannot change the prompt between them.
  std::lock_guard lock(bridge.live_session_mutex);
  LiveSessionRecord& live = bridge.live_session;
  if (!live.token) {
    logging::warn(kBridgeTarget, "dropped phone command (seq={}): {}", debug_number(message.seq), "no open session");
    return {Verdict::Drop};
  }
  if (message.session_token.value_or(std::string()) != *live.token) {
    logging::warn(kBridgeTarget, "dropped phone command (seq={}): {}", debug_number(message.seq), "session_token mismatch");
    return {Verdict::Drop};
  }
  // A missing seq counts as 0, which is never above the last accepted one, so such a command is
  // dropped. After 4, a 9 is accepted and a late 6 is then dropped.
  const std::uint64_t seq = message.seq.value_or(0);
  if (seq <= live.last_accepted_seq) return {Verdict::Drop};
  // Recorded before the prompt check, so a refused answer uses up its seq as well, and the next
  // "running" state reports it as applied.
  live.last_accepted_seq = seq;
  if (auto interval = mts_answer_interval(body, live.mts_prompt_interval)) {
    // An empty prompt differs from every interval, so an answer that arrives after the prompt has
    // closed is refused too. The verdict carries the interval so that the page can be told which
    // answer was lost.
    if (live.mts_prompt_interval != *interval) {
      logging::warn(kBridgeTarget,
                    "dropped MTS answer (seq={}, interval={}): interval echo does not match open prompt",
                    debug_number(message.seq), *interval);
      return {Verdict::MtsAnswerDropped, *interval};
    }
  }
  return {Verdict::Forward};
}

void handle_cmd_event(const AppHandle& app, const Json& event, std::string_view line) {
  const auto member = event.find("payload_b64");
  if (member == event.end() || !member->is_string()) {
    logging::warn(kBridgeTarget, "cmd stdout line missing payload_b64: {}", quoted_for_log(line));
    return;
  }
  auto bytes = base64::decode(member->get_ref<const std::string&>());
  if (!bytes) {
    logging::warn(kBridgeTarget, "cmd payload_b64 decode failed: {}", bytes.error().text());
    return;
  }
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) {
    logging::error(kBridgeTarget, "BleBridgeState unavailable for cmd dispatch");
    return;
  }
  auto accepted = accept_inbound_cmd(*bridge, *bytes);
  if (!accepted) return;
  const Command& message = accepted->message;
  const CommandBody& body = message.body;
  if (std::holds_alternative<body::RequestState>(body)) {
    // Without a text that matches the token the request goes unanswered.
    if (auto text = current_state_for_request(*bridge, message)) {
      if (auto sent = send_sealed_helper_command(*bridge, "update_state_queued", *text); !sent) {
        logging::warn(kBridgeTarget, "state refresh failed: {}", sent.error());
      }
    }
  } else if (const auto* announcement = std::get_if<body::BundleAvailable>(&body)) {
    route_bundle_available(*bridge, *announcement);
  } else if (const auto* failure = std::get_if<body::BundleError>(&body)) {
    route_bundle_error(*bridge, *failure);
  } else if (const auto* inventory = std::get_if<body::Reconcile>(&body)) {
    // Passes the generation read at acceptance rather than loading it again, so a later change of
    // the counter does not relabel this inventory.
    route_reconcile(app, *inventory, accepted->pairing_generation);
  } else if (const auto* hello = std::get_if<body::Hello>(&body)) {
    auto nonce = base64::decode(hello->nonce);
    // A nonce that does not decode or has the wrong length ends here without a reply or a log
    // line; the confirm's MAC below is treated the same way.
    if (nonce && nonce->size() == kHandshakeNonceBytes) handle_hello(app, hello->pairing_id, *nonce);
  } else if (const auto* confirm = std::get_if<body::HelloConfirm>(&body)) {
    auto mac = base64::decode(confirm->mac);
    if (mac && mac->size() == kHandshakeMacBytes) handle_hello_confirm(app, *mac);
  } else if (auto pairing = phone_pairing_event(body)) {
    handle_pairing_event(app, std::move(*pairing));
  } else {
    // A pair_response or pair_commit for which phone_pairing_event gave no event also lands here,
    // and the gate logs and drops it.
    const GateVerdict verdict = gate_phone_command(*bridge, message);
    if (verdict.kind == Verdict::Forward) {
      if (auto emitted = emit_companion_cmd(app, message); !emitted) {
        logging::error(kBridgeTarget, "emit companion:cmd failed: {}", emitted.error());
      }
    } else if (verdict.kind == Verdict::MtsAnswerDropped) {
      OrderedJson payload;
      payload["interval"] = verdict.interval;
      if (auto emitted = app.emit(std::string(kMtsAnswerDroppedEvent), payload); !emitted) {
        logging::error(kBridgeTarget, "emit companion:mts-answer-dropped failed: {}", emitted.error());
      }
    }
  }
}

}  // namespace palisor::companion
