// ProtocolError: why a companion message failed its reading or its checks, in 21 kinds with
// fixed positions and display texts. Raised by the readers and checks of the phone's messages,
// the desktop's pairing messages and the session manifest. Plain values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palisor::companion {

enum class ProtocolErrorKind : std::uint8_t {
  UnsupportedVersion = 0,
  EmptyLabel = 1,
  EmptySessionToken = 2,
  EmptyButtons = 3,
  LabelTooLong = 4,
  TooManyCustomLabels = 5,
  LabelWithoutLettersOrDigits = 6,
  BadColor = 7,
  BehaviorCount = 8,
  TagCountOutOfRange = 9,
  TextTooLong = 10,
  DefinitionTooLong = 11,
  ActivityOptionsCount = 12,
  DegenerateTiming = 13,
  MissingStamp = 14,
  PacketTokenMismatch = 15,
  BadManifestSha = 16,
  PacketRawInvalid = 17,
  PairingFieldInvalid = 18,
  PairingCancelReasonInvalid = 19,
  Json = 20,
};

struct ProtocolError {
  ProtocolErrorKind kind;
  // The arguments of the kind, in the order of its text; what each kind carries is listed at its
  // maker below. Unused arguments stay empty or 0.
  std::string text;    // the first text argument (a quoted value, a field name or a reason)
  std::string detail;  // the second text argument
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  // The display text, for example "label \"!!!\" has no letters or digits".
  std::string display() const;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

  static ProtocolError unsupported_version(std::uint64_t got) { return make(ProtocolErrorKind::UnsupportedVersion, {}, {}, got, 2); }
  static ProtocolError empty_label() { return make(ProtocolErrorKind::EmptyLabel); }
  static ProtocolError empty_session_token() { return make(ProtocolErrorKind::EmptySessionToken); }
  static ProtocolError empty_buttons() { return make(ProtocolErrorKind::EmptyButtons); }
  static ProtocolError label_too_long(std::string label, std::uint64_t limit) { return make(ProtocolErrorKind::LabelTooLong, std::move(label), {}, limit); }
  static ProtocolError too_many_custom_labels(std::string field, std::uint64_t count) { return make(ProtocolErrorKind::TooManyCustomLabels, std::move(field), {}, count, 8); }
  static ProtocolError label_without_letters_or_digits(std::string label) { return make(ProtocolErrorKind::LabelWithoutLettersOrDigits, std::move(label)); }
  static ProtocolError bad_color(std::string color) { return make(ProtocolErrorKind::BadColor, std::move(color)); }
  static ProtocolError behavior_count(std::uint64_t count) { return make(ProtocolErrorKind::BehaviorCount, {}, {}, count); }
  // `side` is "antecedent" or "consequence".
  static ProtocolError tag_count_out_of_range(std::string side, std::uint64_t count) { return make(ProtocolErrorKind::TagCountOutOfRange, std::move(side), {}, count); }
  static ProtocolError text_too_long(std::string field, std::uint64_t chars) { return make(ProtocolErrorKind::TextTooLong, std::move(field), {}, chars, 200); }
  static ProtocolError definition_too_long(std::uint64_t chars) { return make(ProtocolErrorKind::DefinitionTooLong, {}, {}, chars, 1000); }
  static ProtocolError activity_options_count(std::uint64_t count) { return make(ProtocolErrorKind::ActivityOptionsCount, {}, {}, count); }
  // The manifest's "interval_s" and "total_duration_s", 0 for an absent one.
  static ProtocolError degenerate_timing(std::uint64_t interval_s, std::uint64_t total_duration_s) { return make(ProtocolErrorKind::DegenerateTiming, {}, {}, interval_s, total_duration_s); }
  static ProtocolError missing_stamp(std::string field) { return make(ProtocolErrorKind::MissingStamp, std::move(field)); }
  static ProtocolError packet_token_mismatch() { return make(ProtocolErrorKind::PacketTokenMismatch); }
  static ProtocolError bad_manifest_sha(std::string received) { return make(ProtocolErrorKind::BadManifestSha, std::move(received)); }
  // `reason` is "not an offer" or the Base64 decoder's text.
  static ProtocolError packet_raw_invalid(std::string reason) { return make(ProtocolErrorKind::PacketRawInvalid, std::move(reason)); }
  static ProtocolError pairing_field_invalid(std::string field, std::string reason) { return make(ProtocolErrorKind::PairingFieldInvalid, std::move(field), std::move(reason)); }
  // `expected` is the accepted words as one display text.
  static ProtocolError pairing_cancel_reason_invalid(std::string reason, std::string expected) { return make(ProtocolErrorKind::PairingCancelReasonInvalid, std::move(reason), std::move(expected)); }
  static ProtocolError json(std::string reader_error) { return make(ProtocolErrorKind::Json, std::move(reader_error)); }

 private:
  static ProtocolError make(ProtocolErrorKind kind, std::string text = {}, std::string detail = {},
                            std::uint64_t first = 0, std::uint64_t second = 0) {
    return ProtocolError{kind, std::move(text), std::move(detail), first, second};
  }
};

// A text argument in its quoted form: between double quotes, with a backslash before a double
// quote or a backslash, \t, \r and \n for those controls and \u{…} (lowercase hexadecimal) for
// every other character that does not print (controls, format characters, line and paragraph
// separators, spaces other than U+0020, surrogates, private use, unassigned).
std::string quote_argument(std::string_view text);

}  // namespace palisor::companion
