// parse_command: the reading (a sink over the message object's members) and the checks.
#include "companion/protocol/command.hpp"

#include "companion/protocol/field_reads.hpp"
#include "companion/protocol/json_reader.hpp"
#include "companion/protocol/unicode_text.hpp"
#include "core/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace palisor::companion {
namespace {

// The two text limits count Unicode scalars through scalar_count, not bytes: a label of 40
// two-byte letters takes 80 bytes and still fits.
constexpr std::size_t kMaxAbcText = 200;
constexpr std::size_t kMaxLabel = 40;
constexpr std::size_t kMaxCustomLabels = 8;

// Walks the variant's alternatives at compile time until one matches: for Mark it steps past
// RequestState at 0 and yields 1. A type that is not in CommandBody runs off the end and stops the
// build.
template <class T, std::size_t I = 0>
constexpr std::size_t kind_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, CommandBody>, T>) {
    return I;
  } else {
    return kind_index<T, I + 1>();
  }
}

template <class... T>
bool holds_one_of(const CommandBody& body) {
  return ((body.index() == kind_index<T>()) || ...);
}

// The four common members, in the order of the reader's state below.
constexpr std::array<std::string_view, 4> kCommonKeys{"v", "seq", "ts_ms", "session_token"};

// Takes the common members as they come and sets every other member aside for the body reader.
class CommandReader final : public JsonObjectSink {
 public:
  // Only the common keys are tested for repeats here; a repeated body key passes and is judged
  // later by parse_command_body. The seen_ flags are needed because a null `seq` leaves the value
  // empty, so the value cannot tell a first `seq` from a second.
  std::expected<void, std::string> key(const std::string& key) override {
    const std::size_t common = common_index(key);
    if (common == kCommonKeys.size()) return {};
    if (seen_[common]) return std::unexpected(fmt::format("duplicate field `{}`", key));
    seen_[common] = true;
    return {};
  }

  std::expected<void, std::string> member(JsonMember&& member) override {
    fields::Fault fault = fields::Fault::None;
    // The case numbers are positions in kCommonKeys, so reordering that array means reordering
    // these cases.
    switch (common_index(member.key)) {
      case 0: {
        std::uint64_t version = 0;
        // The bound of 255 must hold before the cast: without it 258 would shrink to 2 and pass
        // the version check in parse_command.
        fault = fields::read_unsigned(member.value, 255, version);
        command_.v = static_cast<std::uint8_t>(version);
        break;
      }
      case 1: fault = fields::read(member.value, command_.seq); break;
      case 2: fault = fields::read(member.value, command_.ts_ms); break;
      case 3: fault = fields::read(member.value, command_.session_token); break;
      // The return matters: after the move, member.key must not be read again, as the fault text
      // below would do.
      default: body_members_.push_back(std::move(member)); return {};
    }
    if (fault != fields::Fault::None) return std::unexpected(fields::fault_text(fault, member.key));
    return {};
  }

  std::expected<void, std::string> end() override {
    // Of the common members only `v` is required here; whether the others are needed depends on
    // the kind and is left to check_stamps. The body waits until the object's end because `cmd`
    // may come after the fields it governs.
    if (!seen_[0]) return std::unexpected(std::string("missing field `v`"));
    auto body = parse_command_body(std::move(body_members_));
    if (!body) return std::unexpected(std::move(body.error()));
    command_.body = std::move(*body);
    return {};
  }

  Command take() { return std::move(command_); }

 private:
  static std::size_t common_index(std::string_view key) {
    for (std::size_t i = 0; i < kCommonKeys.size(); ++i) {
      if (kCommonKeys[i] == key) return i;
    }
    return kCommonKeys.size();
  }

  Command command_;
  std::array<bool, kCommonKeys.size()> seen_{};
  std::vector<JsonMember> body_members_;
};

using Check = std::expected<void, ProtocolError>;

// Session commands need `seq`, `ts_ms` and a token, request_state needs just the token, and every
// other kind passes without stamps. For the two numbers presence is tested, not the value, so a
// `seq` of 0 is fine, while an empty token is refused. A mark with `seq` but neither of the others
// reports `ts_ms`.
Check check_stamps(const Command& command) {
  if (is_session_command(command.body)) {
    if (!command.seq) return std::unexpected(ProtocolError::missing_stamp("seq"));
    if (!command.ts_ms) return std::unexpected(ProtocolError::missing_stamp("ts_ms"));
  } else if (command.body.index() != kind_index<body::RequestState>()) {
    return {};
  }
  if (!command.session_token) return std::unexpected(ProtocolError::missing_stamp("session_token"));
  if (command.session_token->empty()) return std::unexpected(ProtocolError::empty_session_token());
  return {};
}

Check check_abc_tag(const body::AbcTag& tag) {
  // Pointers keep the loop from copying the texts. 200 characters pass and 201 fail; an absent
  // text is skipped.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> texts{{
      {"antecedent_text", &tag.antecedent_text},
      {"behavior_text", &tag.behavior_text},
      {"consequence_text", &tag.consequence_text},
  }};
  for (const auto& [field, text] : texts) {
    if (!*text) continue;
    const std::size_t chars = scalar_count(**text);
    if (chars > kMaxAbcText) return std::unexpected(ProtocolError::text_too_long(std::string(field), chars));
  }
  if (auto ok = validate_custom_labels("antecedent_custom_labels", tag.antecedent_custom_labels); !ok) return ok;
  return validate_custom_labels("consequence_custom_labels", tag.consequence_custom_labels);
}

Check check_activity(const body::ActivityChange& change) {
  // Only a zero-length text is empty here; unlike custom labels, the activity is not trimmed
  // first.
  if (change.activity.empty()) return std::unexpected(ProtocolError::empty_label());
  if (scalar_count(change.activity) > kMaxLabel) return std::unexpected(ProtocolError::label_too_long(change.activity, kMaxLabel));
  if (change.activity_text && scalar_count(*change.activity_text) > kMaxLabel) {
    return std::unexpected(ProtocolError::label_too_long(*change.activity_text, kMaxLabel));
  }
  return {};
}

// Decodes just to validate: the bytes are dropped and the body keeps the Base64 text as received.
Check check_pair_field(std::string_view field, std::string_view text, std::size_t expected_bytes) {
  auto decoded = decode_pair_field(field, text, expected_bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

// The checks of one kind (after the version and the stamps).
Check check_kind(const CommandBody& body) {
  // A variant holds one kind, so at most one of these branches applies; kinds without a branch
  // pass.
  if (const auto* tag = std::get_if<body::AbcTag>(&body)) return check_abc_tag(*tag);
  if (const auto* change = std::get_if<body::ActivityChange>(&body)) return check_activity(*change);
  if (const auto* hello = std::get_if<body::Hello>(&body)) {
    if (auto ok = validate_pairing_id(hello->pairing_id); !ok) return ok;
    // 16 bytes are 24 Base64 characters with padding, and the 32 bytes of pub_key below are 44.
    return check_pair_field("nonce", hello->nonce, 16);
  }
  if (const auto* response = std::get_if<body::PairResponse>(&body)) return check_pair_field("pub_key", response->pub_key, 32);
  if (const auto* commit = std::get_if<body::PairCommit>(&body)) return check_pair_field("mac", commit->mac, 16);
  if (const auto* confirm = std::get_if<body::HelloConfirm>(&body)) return check_pair_field("mac", confirm->mac, 16);
  if (const auto* cancel = std::get_if<body::PairCancel>(&body)) {
    auto reason = parse_cancel_reason(cancel->reason, /*allow_already_paired=*/true);
    if (!reason) return std::unexpected(std::move(reason.error()));
  }
  return {};
}

}  // namespace

// check_stamps relies on this list: a kind left out of it is accepted without `seq` and `ts_ms`.
// The using-directive finds the namespace although the parameter is also called body, because that
// lookup considers only namespace names.
bool is_session_command(const CommandBody& body) {
  using namespace body;
  return holds_one_of<Mark, MarkMts, FinishMts, Flag, NotePing, Pause, Resume, End, Undo, AbcTag, TimedToggle,
                      LatencyPresent, LatencyResponse, LatencyNoResponse, ActivityChange>(body);
}

bool is_plaintext_kind(const CommandBody& body) {
  using namespace body;
  return holds_one_of<Hello, PairResponse, PairCommit, PairCancel, HelloConfirm>(body);
}

std::expected<Command, ProtocolError> parse_command(std::string_view bytes) {
  CommandReader reader;
  if (auto read = read_json_object(bytes, JsonLimits{kMaxCommandBytes, kMaxCommandDepth}, reader); !read) {
    return std::unexpected(ProtocolError::json(std::move(read.error())));
  }
  Command command = reader.take();
  // Tested after the whole body was read, so a version 3 message with an unknown `cmd` reports
  // Json, while one with the `cmd` "flag" and no stamps reports unsupported version 3.
  if (command.v != kProtocolVersion) return std::unexpected(ProtocolError::unsupported_version(command.v));
  if (auto ok = check_stamps(command); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_kind(command.body); !ok) return std::unexpected(std::move(ok.error()));
  return command;
}

std::expected<void, ProtocolError> validate_custom_labels(std::string_view field,
                                                          const std::optional<std::vector<std::string>>& labels) {
  if (!labels) return {};
  if (labels->size() > kMaxCustomLabels) {
    return std::unexpected(ProtocolError::too_many_custom_labels(std::string(field), labels->size()));
  }
  for (const std::string& label : *labels) {
    // Trimming serves this test alone; the length below counts the untrimmed label, so 39 letters
    // with two spaces around them make 41 and are too long.
    if (trim_white_space(label).empty()) return std::unexpected(ProtocolError::empty_label());
    if (scalar_count(label) > kMaxLabel) return std::unexpected(ProtocolError::label_too_long(label, kMaxLabel));
    if (!has_letter_or_number(label)) return std::unexpected(ProtocolError::label_without_letters_or_digits(label));
  }
  return {};
}

std::expected<void, ProtocolError> validate_pairing_id(std::string_view text) {
  // Each accepted character is one byte, so the byte size is also the character count. For 64
  // uppercase digits the message still says 64, as it was the alphabet that failed.
  const bool lowercase_hex = text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (lowercase_hex) return {};
  return std::unexpected(ProtocolError::pairing_field_invalid(
      "pairing_id", fmt::format("must be 64 lowercase hex characters, got {} chars", scalar_count(text))));
}

std::expected<std::vector<std::uint8_t>, ProtocolError> decode_pair_field(std::string_view field, std::string_view text,
                                                                          std::size_t expected_bytes) {
  auto bytes = base64::decode(text);
  if (!bytes) return std::unexpected(ProtocolError::pairing_field_invalid(std::string(field), bytes.error().text()));
  if (bytes->size() != expected_bytes) {
    return std::unexpected(ProtocolError::pairing_field_invalid(
        std::string(field), fmt::format("expected {} bytes, got {}", expected_bytes, bytes->size())));
  }
  return std::move(*bytes);
}

std::expected<CancelReason, ProtocolError> parse_cancel_reason(std::string_view reason, bool allow_already_paired) {
  // The match is exact, so "Timeout" is refused. With allow_already_paired false, "already_paired"
  // falls through to the error, which then lists two words.
  if (reason == "cancelled") return CancelReason::Cancelled;
  if (reason == "timeout") return CancelReason::Timeout;
  if (allow_already_paired && reason == "already_paired") return CancelReason::AlreadyPaired;
  return std::unexpected(ProtocolError::pairing_cancel_reason_invalid(
      std::string(reason), allow_already_paired ? R"("cancelled", "timeout", or "already_paired")" : R"("cancelled" or "timeout")"));
}

}  // namespace palisor::companion
