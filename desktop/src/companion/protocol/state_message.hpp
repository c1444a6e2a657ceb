// The session state message: the state the web front end composes (`StateBody`, six variants
// tagged by "state"), read from the command argument with strict types and written compactly in a
// fixed member order, unstamped or stamped with a live session's token and state revision (the
// live session picks those: companion/session/state_stamp). Pure functions, any thread.
#pragma once

#include "companion/protocol/command_body.hpp"
#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace palisor::companion {

enum class RunningKind : std::uint8_t { Interval, Abc, Timed };
enum class VoiceClipStatus : std::uint8_t { Ready, Receiving, Transcribing, EntryAdded, SendFailed, TranscribeFailed };

template <>
struct EnumNames<RunningKind> {
  static constexpr std::array<std::string_view, 3> names{"interval", "abc", "timed"};
};
template <>
struct EnumNames<VoiceClipStatus> {
  static constexpr std::array<std::string_view, 6> names{"ready", "receiving", "transcribing",
                                                         "entry_added", "send_failed", "transcribe_failed"};
};

// Members in wire order. The four tag-id and custom-label lists are empty when missing and are
// left out when empty.
struct AbcEntrySummary {
  std::string id;
  bool draft = false;
  std::uint32_t behavior_id = 0;
  std::optional<std::vector<std::uint32_t>> behavior_ids;
  std::uint64_t ts_ms = 0;
  std::uint32_t a_count = 0;
  std::uint32_t c_count = 0;
  std::optional<FunctionCategory> c_category;
  std::vector<std::uint32_t> antecedent_tag_ids;
  std::vector<std::uint32_t> consequence_tag_ids;
  std::vector<std::string> antecedent_custom_labels;
  std::vector<std::string> consequence_custom_labels;
  std::optional<std::string> activity_id;
  std::optional<std::string> activity_text;
};

struct DurationEntrySummary {
  std::uint32_t behavior_id = 0;
  std::uint32_t start_elapsed_s = 0;
  std::optional<std::uint32_t> end_elapsed_s;  // absent while the timing is open
};

// Times in fractional seconds.
struct LatencyEntrySummary {
  std::optional<std::uint32_t> behavior_id;
  double start_elapsed_s = 0;
  std::optional<double> end_elapsed_s;
};

// A counts object, its members in the order read.
using CountMap = std::vector<std::pair<std::string, std::uint32_t>>;

namespace state {

struct Idle { static constexpr std::string_view name = "idle"; };
struct Running {
  static constexpr std::string_view name = "running";
  std::uint32_t elapsed_s = 0;
  std::optional<bool> paused;
  std::optional<std::uint32_t> interval;
  std::optional<std::uint32_t> total;
  std::optional<std::uint32_t> interval_remaining_s;
  std::optional<std::vector<std::uint32_t>> marked_targets;
  std::optional<CountMap> frequency_counts;
  std::optional<std::uint32_t> frequency_total;
  std::optional<std::uint32_t> frequency_undo_target_id;
  std::optional<CountMap> frequency_peer_counts;
  std::optional<std::uint32_t> frequency_peer_total;
  std::optional<MarkSubject> frequency_undo_subject;
  std::optional<RunningKind> kind;
  std::optional<std::vector<AbcEntrySummary>> entries;
  std::optional<std::vector<std::uint32_t>> active_behaviors;
  std::optional<std::vector<DurationEntrySummary>> duration_entries;
  std::optional<std::vector<LatencyEntrySummary>> latency_entries;
  std::optional<bool> trial_active;
  std::optional<std::string> current_activity;
  std::optional<std::string> current_activity_text;
  std::optional<std::uint64_t> last_seq_applied;  // set by the desktop
};
struct MtsPause {
  static constexpr std::string_view name = "mts_pause";
  bool prompt = false;
  std::uint32_t interval = 0;
};
struct Countdown {
  static constexpr std::string_view name = "countdown";
  std::uint32_t remaining_s = 0;
};
struct Ended { static constexpr std::string_view name = "ended"; };
struct VoiceStatus {
  static constexpr std::string_view name = "voice_status";
  std::optional<std::string> clip_id;
  VoiceClipStatus status = VoiceClipStatus::Ready;
};

}  // namespace state

using StateBody = std::variant<state::Idle, state::Running, state::MtsPause, state::Countdown, state::Ended, state::VoiceStatus>;

struct StateUpdate {
  StateBody body;
  std::uint8_t v = 2;
};

// Reads the command argument: an object whose "state" appears once and names one of the six
// variants; the variant's fields by name (each once, required ones present, strict types;
// enumerations by name only); other members, "v", "session_token" and "state_revision" among
// them, ignored. The text form reads a JSON text as it stands, so a repeated member is refused.
std::expected<StateBody, std::string> read_state_body(const Json& body);
std::expected<StateBody, std::string> read_state_body_text(std::string_view json_text);

// Appends the unstamped message: "v", "state", the variant's fields in order, absent ones left out.
void write_state_update(const StateUpdate& update, std::string& out);

// The stamped message: the unstamped members, then "session_token" and "state_revision".
std::string write_stamped_state_update(const StateUpdate& update, std::string_view session_token,
                                       std::uint64_t state_revision);

// {"v":2,"state":"ended"}.
std::string ended_state_message();

}  // namespace palisor::companion
