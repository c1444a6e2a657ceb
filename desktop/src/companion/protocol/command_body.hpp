// The body of a phone message: the kind named by "cmd" with the kind's fields, read from the
// members of the message object that are not its four common members. The 28 kinds and the five
// enumerations have a fixed order, their position, which the wire accepts in place of a name.
// Pure functions and plain values, any thread.
#pragma once

#include "companion/protocol/json_reader.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::companion {

enum class YesNo : std::uint8_t { Yes, No };
enum class MarkSubject : std::uint8_t { Target, Peer };
enum class CheckoutOutcome : std::uint8_t { Accepted, CapFull, DuplicateToken, InvalidPacket };
enum class RevokeOutcome : std::uint8_t { Revoked, RefusedRunExists, NotFound };
enum class BundleErrorCode : std::uint8_t { UnknownToken, MissingMember, IoError, Busy };
// Of the session manifest's consequence tags and the state message's ABC entries.
enum class FunctionCategory : std::uint8_t { Obtain, Escape };

// The wire names of an enumeration, in the order of its values.
template <class E>
struct EnumNames;
template <>
struct EnumNames<YesNo> {
  static constexpr std::array<std::string_view, 2> names{"yes", "no"};
};
template <>
struct EnumNames<MarkSubject> {
  static constexpr std::array<std::string_view, 2> names{"target", "peer"};
};
template <>
struct EnumNames<CheckoutOutcome> {
  static constexpr std::array<std::string_view, 4> names{"accepted", "cap_full", "duplicate_token", "invalid_packet"};
};
template <>
struct EnumNames<RevokeOutcome> {
  static constexpr std::array<std::string_view, 3> names{"revoked", "refused_run_exists", "not_found"};
};
template <>
struct EnumNames<BundleErrorCode> {
  static constexpr std::array<std::string_view, 4> names{"unknown_token", "missing_member", "io_error", "busy"};
};

template <>
struct EnumNames<FunctionCategory> {
  static constexpr std::array<std::string_view, 2> names{"obtain", "escape"};
};

template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// One struct per kind; `name` is its "cmd" name. Optional fields are std::optional (absent when
// the member is missing or null); a present empty list stays apart from an absent one.
namespace body {

struct RequestState { static constexpr std::string_view name = "request_state"; };
struct Mark {
  static constexpr std::string_view name = "mark";
  std::uint32_t target = 0;
  std::optional<std::uint32_t> interval;
  std::optional<YesNo> value;
  std::optional<MarkSubject> subject;
};
struct MarkMts {
  static constexpr std::string_view name = "mark_mts";
  YesNo value = YesNo::Yes;
  std::uint32_t interval = 0;
};
struct FinishMts {
  static constexpr std::string_view name = "finish_mts";
  std::uint32_t interval = 0;
};
struct Flag { static constexpr std::string_view name = "flag"; };
struct NotePing { static constexpr std::string_view name = "note_ping"; };
struct Pause { static constexpr std::string_view name = "pause"; };
struct Resume { static constexpr std::string_view name = "resume"; };
struct End { static constexpr std::string_view name = "end"; };
struct Undo { static constexpr std::string_view name = "undo"; };
struct Hello {
  static constexpr std::string_view name = "hello";
  std::string pairing_id;
  std::string nonce;  // Base64 text, kept as received
  std::uint32_t protocol_version = 0;
};
struct AbcTag {
  static constexpr std::string_view name = "abc_tag";
  std::string entry_id;
  std::uint64_t frozen_ts_ms = 0;
  std::uint32_t behavior_id = 0;
  std::optional<std::vector<std::uint32_t>> behavior_ids;
  std::vector<std::uint32_t> antecedent_tag_ids;
  std::vector<std::uint32_t> consequence_tag_ids;
  std::optional<std::vector<std::string>> antecedent_custom_labels;
  std::optional<std::vector<std::string>> consequence_custom_labels;
  std::optional<std::string> antecedent_text;
  std::optional<std::string> behavior_text;
  std::optional<std::string> consequence_text;
  bool draft = false;
};
struct VoiceClipStart {
  static constexpr std::string_view name = "voice_clip_start";
  std::string clip_id;
  std::uint64_t press_ts_ms = 0;
};
struct VoiceClipSent {
  static constexpr std::string_view name = "voice_clip_sent";
  std::string clip_id;
  std::uint32_t byte_count = 0;
};
struct TimedToggle {
  static constexpr std::string_view name = "timed_toggle";
  std::uint32_t target = 0;
};
struct LatencyPresent { static constexpr std::string_view name = "latency_present"; };
struct LatencyResponse {
  static constexpr std::string_view name = "latency_response";
  std::uint32_t target = 0;
};
struct LatencyNoResponse { static constexpr std::string_view name = "latency_no_response"; };
struct ActivityChange {
  static constexpr std::string_view name = "activity_change";
  std::string activity;
  std::optional<std::string> activity_text;
};
struct CheckoutAck {
  static constexpr std::string_view name = "checkout_ack";
  std::string token;
  CheckoutOutcome outcome = CheckoutOutcome::Accepted;
};
struct RevokeAck {
  static constexpr std::string_view name = "revoke_ack";
  std::string token;
  RevokeOutcome outcome = RevokeOutcome::Revoked;
};
struct BundleAvailable {
  static constexpr std::string_view name = "bundle_available";
  std::string token;
  std::uint64_t total_bytes = 0;
  std::uint64_t manifest_size = 0;
  std::string manifest_sha256;
};
struct BundleError {
  static constexpr std::string_view name = "bundle_error";
  std::string token;
  std::string member_id;
  BundleErrorCode code = BundleErrorCode::UnknownToken;
};
struct PairResponse {
  static constexpr std::string_view name = "pair_response";
  std::string pub_key;
};
struct PairCommit {
  static constexpr std::string_view name = "pair_commit";
  std::string mac;
};
struct PairCancel {
  static constexpr std::string_view name = "pair_cancel";
  std::string reason;
};
struct HelloConfirm {
  static constexpr std::string_view name = "hello_confirm";
  std::string mac;
};
struct Reconcile {
  static constexpr std::string_view name = "reconcile";
  std::string device_id;
  std::string app_version;
  std::optional<std::vector<std::string>> checkout_tokens;
  std::optional<std::vector<std::string>> deleted_tokens;
  std::vector<std::string> capabilities;  // empty when the member is missing
};

}  // namespace body

// The kinds in their fixed order: the variant's index is the kind's position.
using CommandBody = std::variant<
    body::RequestState, body::Mark, body::MarkMts, body::FinishMts, body::Flag, body::NotePing, body::Pause,
    body::Resume, body::End, body::Undo, body::Hello, body::AbcTag, body::VoiceClipStart, body::VoiceClipSent,
    body::TimedToggle, body::LatencyPresent, body::LatencyResponse, body::LatencyNoResponse, body::ActivityChange,
    body::CheckoutAck, body::RevokeAck, body::BundleAvailable, body::BundleError, body::PairResponse,
    body::PairCommit, body::PairCancel, body::HelloConfirm, body::Reconcile>;

inline constexpr std::size_t kCommandKindCount = std::variant_size_v<CommandBody>;

// The "cmd" name of the body's kind.
std::string_view command_name(const CommandBody& body);

// Reads the body from the members other than "v", "seq", "ts_ms" and "session_token", in their
// order of appearance (a repeated key once per occurrence): first the kind ("cmd" once, by name
// or position 0 to 27), then the kind's fields in member order (unit kinds ignore every member,
// other kinds skip keys that are not theirs), then the required fields in declaration order. The
// first fault is the error: "unknown cmd name", "cmd position {} out of range", "cmd given
// twice", "missing field `{}`", "duplicate field `{}`", "invalid type for `{}`" or
// "invalid value for `{}`".
std::expected<CommandBody, std::string> parse_command_body(std::vector<JsonMember> members);

}  // namespace palisor::companion
