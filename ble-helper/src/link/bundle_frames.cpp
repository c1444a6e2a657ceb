/*
 * Decides whether an l2cap_mode command is acceptable, and turns the bytes of a completed transfer
 * into a delivery. validate_l2cap_mode applies the token and member name grammars and yields an
 * expectation; parse_bundle_chunk_frame takes such an expectation with the received bytes and
 * passes its token and member id on without running the grammars again. Refusals are returned as
 * text, not thrown, and quote_value makes values from the command printable before they enter that
 * text.
 */
#include "link/bundle_frames.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

namespace palisor::ble_helper::link {
namespace {

std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  // Takes the most significant byte first: 00 00 01 02 gives 258. Eight bytes fill the value; with
  // more, the first ones would be shifted out.
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Printable: every character but the controls, format characters, surrogates, private use,
// unassigned code points, the line and paragraph separators and the spaces other than U+0020.
bool is_printable(UChar32 c) {
  // U+0020 is itself in the space separator category, so it has to pass before the switch refuses
  // that category.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote_value(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU indexes with 32 bits, so longer text is cut at INT32_MAX bytes; a plain cast could make
  // length negative.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    // U8_NEXT moves i past the character, so start to i spans its original bytes, which are copied
    // unchanged when it is printable.
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0) {
          out += "\\u{fffd}";  // a byte that is not UTF-8 is never copied into an event
        } else if (!is_printable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
  }
  out += '"';
  return out;
}

bool is_bundle_token(std::string_view token) {
  // The size test comes first, so front() is not reached for an empty token.
  if (token.size() < 8 || token.size() > 64 || !is_lower_or_digit(token.front())) return false;
  for (const char c : token) {
    if (!is_lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<BundleMemberKind> bundle_member_kind(std::string_view member_id) {
  if (member_id == "manifest.json") return BundleMemberKind::Manifest;
  if (member_id == "envelope.json") return BundleMemberKind::Envelope;
  if (member_id == "journal.jsonl") return BundleMemberKind::Journal;
  constexpr std::string_view prefix = "clips/";
  constexpr std::string_view suffix = ".aac";
  // The least size is 11: six bytes of prefix, one digit, four of suffix. It refuses "clips/.aac"
  // and keeps the size subtraction below from wrapping around.
  if (member_id.size() < prefix.size() + 1 + suffix.size() || !member_id.starts_with(prefix) ||
      !member_id.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = member_id.substr(prefix.size(), member_id.size() - prefix.size() - suffix.size());
  std::uint32_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros are allowed: from_chars reads them and still refuses a value above 32 bits.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // "clips/007.aac" passes and so does 4294967295, while 4294967296 sets ec and is refused.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return BundleMemberKind::Clip;
}

std::expected<engine::TransferExpectation, std::string> validate_l2cap_mode(
    std::string_view mode, const std::optional<std::string>& token, const std::optional<std::string>& member_id) {
  // A token or member id sent along with "audio" is ignored, not refused.
  if (mode == "audio") return engine::TransferExpectation{};
  if (mode != "bundle") return std::unexpected("unknown l2cap_mode " + quote_value(mode));
  if (!token || token->empty()) return std::unexpected(std::string("l2cap_mode bundle requires a non-empty token"));
  if (!is_bundle_token(*token)) {
    return std::unexpected("l2cap_mode bundle token " + quote_value(*token) + " failed grammar validation");
  }
  if (!member_id || member_id->empty()) {
    return std::unexpected(std::string("l2cap_mode bundle requires a non-empty member_id"));
  }
  if (!bundle_member_kind(*member_id)) {
    return std::unexpected("l2cap_mode bundle member_id " + quote_value(*member_id) + " failed grammar validation");
  }
  return engine::TransferExpectation{engine::BundleExpectation{*token, *member_id}};
}

wire::TransferDelivery parse_bundle_chunk_frame(ReceiveExpectation expectation, std::vector<std::uint8_t> bytes) {
  if (auto* audio = std::get_if<AudioExpectation>(&expectation)) return wire::AudioDelivery{std::move(bytes), audio->clip_id_hash};
  const std::span<const std::uint8_t> payload(bytes);
  auto& bundle = std::get<engine::BundleExpectation>(expectation);
  // Moves the token and member id out of bundle, so it may run only once; every use below returns
  // at once.
  auto abort = [&bundle](std::string reason) -> wire::TransferDelivery {
    return wire::BundleAbortDelivery{std::move(bundle.token), std::move(bundle.member_id), std::move(reason)};
  };
  if (payload.size() < kBundleHeaderBytes) {
    return abort(fmt::format("bundle frame is {} bytes, shorter than the {}-byte header", payload.size(), kBundleHeaderBytes));
  }
  if (payload[0] != 1) return abort(fmt::format("unsupported bundle frame version {}", payload[0]));
  // Byte 0 is the version, bytes 2 to 5 the payload length and bytes 6 to 13 the offset; byte 1 is
  // not looked at. A 20-byte frame must declare 6. The size check above keeps these subspans in
  // range.
  const std::uint64_t declared = read_be(payload.subspan(2, 4));
  const std::size_t actual = payload.size() - kBundleHeaderBytes;
  if (declared != actual) {
    return abort(fmt::format("bundle payload length mismatch: header declares {}, frame has {}", declared, actual));
  }
  // Both lengths agree by now, so this bounds the declared one too: 8192 passes, 8193 aborts.
  if (actual > kBundlePayloadLimit) {
    return abort(fmt::format("bundle payload {} exceeds {} byte limit", actual, kBundlePayloadLimit));
  }
  const std::uint64_t offset = read_be(payload.subspan(6, 8));
  const auto data = payload.subspan(kBundleHeaderBytes);
  return wire::BundleChunkDelivery{std::move(bundle.token), std::move(bundle.member_id), offset,
                                   std::vector<std::uint8_t>(data.begin(), data.end())};
}

}  // namespace palisor::ble_helper::link
