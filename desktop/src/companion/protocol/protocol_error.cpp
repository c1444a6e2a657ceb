/*
 * Turns a protocol error into the one line of English shown for it. display() picks the sentence
 * by kind and fills it from the two text and two number slots that the makers in the header set,
 * so the meaning of a slot depends on the kind. Many of the text arguments pass through
 * quote_argument, which asks prints for each code point whether it may stand as it is. Nothing is
 * kept between calls.
 */
#include "companion/protocol/protocol_error.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace palisor::companion {
namespace {

bool prints(UChar32 c) {
  // U+0020 has to be let through first, because its category Zs is in the mask. The other spaces
  // stay hidden: U+00A0 is also Zs and gives false, while U+FFFD is a symbol and gives true.
  if (c == ' ') return true;
  constexpr std::uint32_t kHidden = U_GC_C_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
  return (U_GET_GC_MASK(c) & kHidden) == 0;
}

}  // namespace

std::string quote_argument(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // Moves `at` past what it read, so the loop also ends on ill-formed bytes. Each `continue`
    // below goes on to the next code point without the prints test.
    U8_NEXT_OR_FFFD(bytes, at, length, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (prints(c)) {
      // Written from the code point, so an ill-formed byte comes out as U+FFFD.
      char encoded[U8_MAX_LENGTH];
      std::int32_t size = 0;
      // The macro does not check for room: one code point needs at most U8_MAX_LENGTH bytes, and
      // the decoding above never yields a surrogate.
      U8_APPEND_UNSAFE(encoded, size, c);
      out.append(encoded, static_cast<std::size_t>(size));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string ProtocolError::display() const {
  switch (kind) {
    case ProtocolErrorKind::UnsupportedVersion: return fmt::format("unsupported protocol version: got {}, expected {}", first, second);
    case ProtocolErrorKind::EmptyLabel: return "button label must not be empty";
    case ProtocolErrorKind::EmptySessionToken: return "session_token must not be empty";
    case ProtocolErrorKind::EmptyButtons: return "buttons array must not be empty";
    // Here `first` is the limit; in the kinds that report a measured length or count, `first` is
    // that measure and a carried limit is in `second`.
    case ProtocolErrorKind::LabelTooLong: return fmt::format("label {} exceeds {} characters", quote_argument(text), first);
    case ProtocolErrorKind::TooManyCustomLabels: return fmt::format("{} carries {} custom labels; max {}", text, first, second);
    case ProtocolErrorKind::LabelWithoutLettersOrDigits: return fmt::format("label {} has no letters or digits", quote_argument(text));
    case ProtocolErrorKind::BadColor: return fmt::format("color {} is not a 7-char hex string (#RRGGBB)", quote_argument(text));
    case ProtocolErrorKind::BehaviorCount: return fmt::format("ABC manifest must have 1..=5 behaviors, got {}", first);
    case ProtocolErrorKind::TagCountOutOfRange: return fmt::format("ABC {} tag count out of range (got {})", text, first);
    case ProtocolErrorKind::TextTooLong: return fmt::format("ABC {} is {} chars, max {}", text, first, second);
    case ProtocolErrorKind::DefinitionTooLong: return fmt::format("definition is {} chars, max {}", first, second);
    case ProtocolErrorKind::ActivityOptionsCount: return fmt::format("activity_options count out of range (max 10, got {})", first);
    case ProtocolErrorKind::DegenerateTiming: return fmt::format("degenerate interval timing: interval_s={}, total_duration_s={}", first, second);
    case ProtocolErrorKind::MissingStamp: return fmt::format("scoring command missing required stamp field {}", quote_argument(text));
    case ProtocolErrorKind::PacketTokenMismatch: return "checkout packet token != manifest session_token";
    case ProtocolErrorKind::BadManifestSha: return fmt::format("manifest_sha256 {}, must be exactly 64 lowercase hex characters", quote_argument(text));
    case ProtocolErrorKind::PacketRawInvalid: return fmt::format("checkout packet_raw invalid: {}", text);
    case ProtocolErrorKind::PairingFieldInvalid: return fmt::format("pairing field {} invalid: {}", quote_argument(text), detail);
    case ProtocolErrorKind::PairingCancelReasonInvalid: return fmt::format("pairing cancel reason {} must be {}", quote_argument(text), detail);
    case ProtocolErrorKind::Json: return fmt::format("json error: {}", text);
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when a new kind has no text.
  return "invalid companion message";
}

}  // namespace palisor::companion
