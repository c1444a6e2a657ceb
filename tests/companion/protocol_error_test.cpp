/*
 * Pins the error values of the companion protocol and the helpers that produce them. A table first
 * ties each error kind to its numeric position and its exact display text. The later tests call
 * the quoting, cancel-reason and field-checking helpers and compare their results with literal
 * text or with errors built by the same factories. The tests share no state, so they can run in
 * any order.
 */
#include "companion/protocol/command.hpp"
#include "companion/protocol/protocol_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::companion {
namespace {

TEST(ProtocolError, EveryKindHasItsPositionAndDisplayText) {
  using E = ProtocolError;
  // Row order matters, because the loop compares each row's index with the numeric value of its
  // kind: unsupported_version must be 0 and json 20. The factories only format their arguments and
  // do not check them, which is why "ab" can be reported as exceeding 8 characters.
  const std::vector<std::pair<ProtocolError, std::string>> cases = {
      {E::unsupported_version(3), "unsupported protocol version: got 3, expected 2"},
      {E::empty_label(), "button label must not be empty"},
      {E::empty_session_token(), "session_token must not be empty"},
      {E::empty_buttons(), "buttons array must not be empty"},
      {E::label_too_long("ab", 8), "label \"ab\" exceeds 8 characters"},
      {E::too_many_custom_labels("consequence_custom_labels", 9), "consequence_custom_labels carries 9 custom labels; max 8"},
      {E::label_without_letters_or_digits("!!!"), "label \"!!!\" has no letters or digits"},
      {E::bad_color("#12345"), "color \"#12345\" is not a 7-char hex string (#RRGGBB)"},
      {E::behavior_count(6), "ABC manifest must have 1..=5 behaviors, got 6"},
      {E::tag_count_out_of_range("antecedent", 17), "ABC antecedent tag count out of range (got 17)"},
      {E::text_too_long("behavior_text", 201), "ABC behavior_text is 201 chars, max 200"},
      {E::definition_too_long(1001), "definition is 1001 chars, max 1000"},
      {E::activity_options_count(11), "activity_options count out of range (max 10, got 11)"},
      {E::degenerate_timing(30, 0), "degenerate interval timing: interval_s=30, total_duration_s=0"},
      {E::missing_stamp("seq"), "scoring command missing required stamp field \"seq\""},
      {E::packet_token_mismatch(), "checkout packet token != manifest session_token"},
      {E::bad_manifest_sha("ABC"), "manifest_sha256 \"ABC\", must be exactly 64 lowercase hex characters"},
      {E::packet_raw_invalid("not an offer"), "checkout packet_raw invalid: not an offer"},
      {E::pairing_field_invalid("mac", "expected 16 bytes, got 15"), "pairing field \"mac\" invalid: expected 16 bytes, got 15"},
      {E::pairing_cancel_reason_invalid("x", "\"cancelled\" or \"timeout\""), "pairing cancel reason \"x\" must be \"cancelled\" or \"timeout\""},
      {E::json("trailing characters"), "json error: trailing characters"},
  };
  // Counts the rows of this table, not the enum, so a new kind needs its own row and a higher
  // number here.
  ASSERT_EQ(cases.size(), 21u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind), i);
    EXPECT_EQ(cases[i].first.display(), cases[i].second);
  }
}

TEST(ProtocolError, QuotedArgumentsEscapeWhatDoesNotPrint) {
  EXPECT_EQ(quote_argument(""), "\"\"");
  // Quotes and backslashes gain a backslash, while printable characters outside ASCII stay as they
  // are.
  EXPECT_EQ(quote_argument("a \"b\" \\ é ²"), R"("a \"b\" \\ é ²")");
  EXPECT_EQ(quote_argument("\t\r\n\x01\x7F"), R"("\t\r\n\u{1}\u{7f}")");
  // C1 control, no-break space, bidi override, line separator, an ill-formed byte.
  EXPECT_EQ(quote_argument("\xC2\x85\xC2\xA0\xE2\x80\xAE\xE2\x80\xA8\xFF"), "\"\\u{85}\\u{a0}\\u{202e}\\u{2028}\xEF\xBF\xBD\"");
}

TEST(ProtocolError, CancelReasonsWithAndWithoutAlreadyPaired) {
  EXPECT_EQ(parse_cancel_reason("cancelled", false).value(), CancelReason::Cancelled);
  EXPECT_EQ(parse_cancel_reason("timeout", false).value(), CancelReason::Timeout);
  EXPECT_EQ(parse_cancel_reason("already_paired", true).value(), CancelReason::AlreadyPaired);
  // The same word is accepted or refused by the flag alone, and the refusal must not offer
  // already_paired as a choice.
  EXPECT_EQ(parse_cancel_reason("already_paired", false).error().display(),
            R"(pairing cancel reason "already_paired" must be "cancelled" or "timeout")");
  // The detail holds just the list of allowed words; the display text puts the "must be" in front
  // of it. An empty reason is refused like an unknown one.
  const std::string allowed = parse_cancel_reason("", true).error().detail;
  EXPECT_EQ(allowed, R"("cancelled", "timeout", or "already_paired")");
  EXPECT_EQ(allowed.size(), 43u);
}

TEST(ProtocolError, PairingFieldsDecodeToTheirExactLength) {
  // 24 Base64 characters stand for 18 bytes, less 2 for the padding, which gives exactly 16. The
  // same text is valid Base64 for the 32-byte field too, so there only the length is wrong.
  EXPECT_EQ(decode_pair_field("nonce", "AAECAwQFBgcICQoLDA0ODw==", 16).value().size(), 16u);
  EXPECT_EQ(decode_pair_field("pub_key", "AAECAwQFBgcICQoLDA0ODw==", 32).error(),
            ProtocolError::pairing_field_invalid("pub_key", "expected 32 bytes, got 16"));
  // A default-constructed expected<void> is the success value, so a returned error would compare
  // unequal and fail the check.
  EXPECT_EQ(validate_pairing_id(std::string(64, 'f')), (std::expected<void, ProtocolError>{}));
  // All 65 characters are valid hex digits, so the length alone causes the refusal, and the
  // message reports it.
  EXPECT_EQ(validate_pairing_id(std::string(65, 'f')).error().display(),
            "pairing field \"pairing_id\" invalid: must be 64 lowercase hex characters, got 65 chars");
  // An absent label list and an empty one both pass.
  EXPECT_EQ(validate_custom_labels("antecedent_custom_labels", std::nullopt), (std::expected<void, ProtocolError>{}));
  EXPECT_EQ(validate_custom_labels("x", std::vector<std::string>{}), (std::expected<void, ProtocolError>{}));
}

}  // namespace
}  // namespace palisor::companion
