// The session manifest (what the phone is to record: the kind of recording with its buttons,
// behaviours or tags, the timing and the options) and the checkout packet that carries one to the
// phone for an offline observation: the records, their readers, the checks, the canonical writer,
// the desktop capabilities and the observer-role rewrite of the live-session text. Pure functions
// on plain values, any thread.
#pragma once

#include "companion/protocol/command_body.hpp"
#include "companion/protocol/desktop_messages.hpp"
#include "companion/protocol/protocol_error.hpp"
#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::companion {

enum class IntervalMethod : std::uint8_t { PartialInterval, WholeInterval, MomentaryTime, Frequency };
enum class TimedMethod : std::uint8_t { Duration, Latency };
enum class ObserverRole : std::uint8_t { Primary, Secondary };

template <>
struct EnumNames<IntervalMethod> {
  static constexpr std::array<std::string_view, 4> names{"PARTIAL_INTERVAL", "WHOLE_INTERVAL", "MOMENTARY_TIME", "FREQUENCY"};
};
template <>
struct EnumNames<TimedMethod> {
  static constexpr std::array<std::string_view, 2> names{"DURATION", "LATENCY"};
};
template <>
struct EnumNames<ObserverRole> {
  static constexpr std::array<std::string_view, 2> names{"primary", "secondary"};
};

struct Button {
  std::uint32_t id = 0;
  std::string label;
  std::optional<std::string> definition;
};
struct Behavior {
  std::uint32_t id = 0;
  std::string label;
  std::string color;
  std::optional<std::string> definition;
};
struct AbcAntecedentTag {
  std::uint32_t id = 0;
  std::string label;
  bool exclusive = false;
};
struct AbcConsequenceTag {
  std::uint32_t id = 0;
  std::string label;
  std::optional<FunctionCategory> category;
  bool exclusive = false;
};
struct ActivityOption {
  std::string id;
  std::string label;
  std::string abbr;
};

// A JSON value kept as the text it was read from.
struct RawJson {
  std::string text;
  std::uint32_t token = 0;        // where it starts in the text read (while reading)
  std::uint32_t token_count = 0;  // how many tokens it spans (while reading)
};

namespace manifest {

struct Interval {
  static constexpr std::string_view name = "interval";
  std::string session_token;
  IntervalMethod method = IntervalMethod::PartialInterval;
  std::vector<Button> buttons;
  std::optional<std::uint32_t> total_duration_s;
  std::uint32_t interval_s = 0;
  std::optional<bool> prompt_each_interval;
  bool allow_flag = false;
  bool voice_notes = false;
  std::optional<std::uint32_t> peer_every_n;
  std::optional<bool> peer_simultaneous;
  std::optional<std::vector<ActivityOption>> activity_options;
};
struct Abc {
  static constexpr std::string_view name = "abc";
  std::string session_token;
  std::vector<Behavior> behaviors;
  std::vector<AbcAntecedentTag> antecedent_tags;
  std::vector<AbcConsequenceTag> consequence_tags;
  bool allow_flag = false;
  bool voice_notes = false;
  std::optional<std::vector<ActivityOption>> activity_options;
  std::optional<RawJson> refinement;  // carried to the phone as read
};
struct NarrativeVoice {
  static constexpr std::string_view name = "narrative_voice";
  std::string session_token;
  bool allow_flag = false;
  std::optional<std::vector<ActivityOption>> activity_options;
};
struct Timed {
  static constexpr std::string_view name = "timed";
  std::string session_token;
  TimedMethod method = TimedMethod::Duration;
  std::vector<Button> buttons;
  bool allow_flag = false;
  bool voice_notes = false;
  std::optional<std::vector<ActivityOption>> activity_options;
};

}  // namespace manifest

// Selected by "kind"; the index is the variant's position.
using ManifestBody = std::variant<manifest::Interval, manifest::Abc, manifest::NarrativeVoice, manifest::Timed>;

struct Manifest {
  std::uint8_t v = 0;
  std::optional<std::string> desktop_name;
  ObserverRole observer_role = ObserverRole::Primary;
  std::vector<std::string> capabilities;
  ManifestBody body;
};

struct CheckoutPacket {
  std::string token;
  std::string label;
  std::uint64_t checked_out_at_ms = 0;
  Manifest manifest;
};

// What the desktop puts into every live-session manifest, in this order.
inline constexpr std::array<std::string_view, 5> kDesktopCapabilities{
    "pldp_settle", "abc_multi_behavior", "ordered_state", "remote_session_end", "request_state"};

// Reads a manifest: an object (own members "v", "desktop_name", "observer_role", "capabilities";
// the body's variant chosen by "kind", a name or its index, from the other members); list
// records also as arrays of their fields in order. The text form reads the text as it stands
// (a repeated member is refused, "refinement" kept byte for byte); the value form reads the
// value's compact text.
std::expected<Manifest, std::string> read_manifest(const Json& value);
std::expected<Manifest, std::string> read_manifest_text(std::string_view json_text);

// The first failed check: version 2, then the kind's counts, labels, colours, definitions,
// timing and activity options.
std::expected<void, ProtocolError> validate_manifest(const Manifest& manifest);

// The packet an offer carries: Base64 "packet_raw" decoded and read as a CheckoutPacket (an
// object or an array of its four fields). Other kinds are PacketRawInvalid "not an offer".
std::expected<CheckoutPacket, ProtocolError> read_checkout_packet(const CheckoutMessage& message);

// Token not empty, the label, the token equal byte for byte to the manifest's session token,
// then validate_manifest.
std::expected<void, ProtocolError> check_checkout_packet(const CheckoutPacket& packet);

// The canonical text: compact, members in declaration order, absent members, the primary role,
// empty capabilities and false voice notes (and a narrative manifest's false allow_flag) left out.
std::string write_manifest(const Manifest& manifest);

// Whether an offer of this body needs a capability the phone did not report: an interval body
// with peer_simultaneous true needs exactly "frequency_peer".
bool peer_capability_refusal(const ManifestBody& body, const std::vector<std::string>& phone_capabilities);

// The live-session manifest text as sent: when the forcing variable holds exactly "1", every
// observer_role member is removed and {"observer_role":"secondary", put first; otherwise unchanged.
// `force_secondary` is the value of PALISOR_DEV_FORCE_SECONDARY, absent when it is not set.
std::string apply_observer_role(std::string text, std::optional<std::string_view> force_secondary);

}  // namespace palisor::companion
